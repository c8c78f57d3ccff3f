/*
 * Checks how the node secret is kept: in the keychain where possible, otherwise in memory for the
 * session. The tests first fix the service name derived from the data folder and the error texts,
 * then take a store through open, load, set and clear against an in-memory keychain that works, is
 * locked or is absent. Opening a store reads nothing, so load has to follow before a stored secret
 * is seen. The last test makes a keychain call hang and checks that the caller gets an error after
 * the time-out.
 */
#include "app/secrets/node_secret.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/secrets/libsecret_keychain.hpp"
#include "tests/app/temp_files.hpp"
#include "util/blake3.hpp"
#include "util/log.hpp"

using namespace vorn::app::secrets;

namespace {

using vorn::app::testing::LogCapture;

constexpr const char* SERVICE = "org.vorn.Vorn.test";
// The account name is spelled out so that the tests look up the item independently of the store; a
// store that used another name would fail these lookups.
const ItemId SECRET_ITEM{SERVICE, "node-rpc-secret"};

}  // namespace

TEST(KeychainService, NamesTheDataRoot) {
  // The service name ends in the first 12 hex digits of the BLAKE3 hash of the path, so different
  // data folders get different keychain items.
  const std::string suffix = vorn::util::blake3_hex(std::string_view("/data/vorn")).substr(0, 12);
  // The spaces are part of what is hashed: a path is not trimmed, and only one that is blank
  // throughout, including the wide space U+3000, counts as unset.
  const std::string spaced = vorn::util::blake3_hex(std::string_view(" /data/vorn ")).substr(0, 12);
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "org.vorn.Vorn"},
      {"", "org.vorn.Vorn"},
      {" \t ", "org.vorn.Vorn"},
      {"\u3000", "org.vorn.Vorn"},
      {"/data/\xff", "org.vorn.Vorn"},  // not UTF-8: as if unset
      {"/data/vorn", "org.vorn.Vorn." + suffix},
      {" /data/vorn ", "org.vorn.Vorn." + spaced},
  };
  for (const auto& [dir, service] : cases) {
    EXPECT_EQ(keychain_service_for(dir), service) << (dir ? *dir : "(unset)");
  }
  // Makes sure the last two cases really expect different names.
  EXPECT_NE(suffix, spaced);
  EXPECT_EQ(suffix.size(), 12u);

  ::setenv("VORN_DIR", "/data/vorn", 1);
  // The variable is looked up on each call, so a change takes effect within the same process. It
  // is unset again below, which also leaves the environment clean for later tests.
  EXPECT_EQ(keychain_service(), "org.vorn.Vorn." + suffix);
  ::unsetenv("VORN_DIR");
  EXPECT_EQ(keychain_service(), "org.vorn.Vorn");
}

TEST(KeychainError, Texts) {
  // The vault tests search logs and errors for some of these same texts, so a changed word here
  // breaks them too.
  EXPECT_EQ(KeychainError::store_failure("x").display(), "Platform secure storage failure: x");
  EXPECT_EQ(KeychainError::no_access("x").display(), "Couldn't access platform secure storage: x");
  EXPECT_EQ(KeychainError::no_item().display(), "No matching entry found in secure storage");
  EXPECT_EQ(KeychainError::not_utf8().display(), "Data is not UTF-8 encoded");
  EXPECT_EQ(KeychainError::too_long("service", 255).display(),
            "Attribute 'service' is longer than platform limit of 255 chars");
  EXPECT_EQ(KeychainError::bad_value("vault key", "not 32 bytes").display(),
            "Attribute vault key is invalid: not 32 bytes");
  EXPECT_EQ(KeychainError::ambiguous(2, "a, b").display(), "Entry is matched by 2 credentials: a, b");
}

TEST(SecretStore, LoadsNothingWhenNoItemExists) {
  // Captures from before the store is opened, so the empty log at the end covers open, load and
  // clear together.
  LogCapture log;
  auto keychain = std::make_shared<MemoryKeychain>();
  SecretStore store = SecretStore::open(keychain, SERVICE);
  EXPECT_TRUE(store.has_keychain());
  store.load();
  EXPECT_FALSE(store.secret());
  EXPECT_EQ(store.storage(), SecretStorage::Keychain);
  store.clear();  // deleting what is not there is no failure either
  EXPECT_EQ(log.text(), "");
}

TEST(SecretStore, SetReplacesInMemoryAndInTheKeychain) {
  auto keychain = std::make_shared<MemoryKeychain>();
  SecretStore store = SecretStore::open(keychain, SERVICE);
  // A true result from set means the secret did not reach the keychain, so false is the good
  // outcome here.
  EXPECT_FALSE(store.set("first"));
  EXPECT_FALSE(store.set("second"));
  EXPECT_EQ(store.secret(), "second");
  EXPECT_TRUE(store.in_keychain());
  EXPECT_EQ(keychain->peek(SECRET_ITEM), "second");

  // A second store on the same keychain stands for the next start of the program.
  SecretStore fresh = SecretStore::open(keychain, SERVICE);
  EXPECT_FALSE(fresh.secret());  // open reads nothing
  fresh.load();
  EXPECT_EQ(fresh.secret(), "second");
  EXPECT_EQ(fresh.storage(), SecretStorage::Keychain);

  fresh.clear();
  EXPECT_FALSE(fresh.secret());
  EXPECT_FALSE(keychain->peek(SECRET_ITEM));
}

TEST(SecretStore, KeychainFailuresDegradeToTheSession) {
  LogCapture log;
  auto keychain = std::make_shared<MemoryKeychain>();
  // Stored before the keychain is locked, since a locked one would refuse the write.
  ASSERT_TRUE(keychain->write(SECRET_ITEM, "stored"));
  keychain->set_locked(true);

  SecretStore store = SecretStore::open(keychain, SERVICE);
  store.load();
  EXPECT_FALSE(store.secret());  // locked is not "no item", and not a secret either
  EXPECT_NE(log.text().find("cannot read node secret from keychain"), std::string::npos);

  // The keychain refuses, but the secret is still usable from memory, and storage() switches to
  // say so.
  EXPECT_TRUE(store.set("typed"));
  EXPECT_EQ(store.secret(), "typed");
  EXPECT_EQ(store.storage(), SecretStorage::SessionOnly);
  EXPECT_NE(log.text().find("cannot store node secret in keychain"), std::string::npos);

  store.clear();
  EXPECT_FALSE(store.secret());
  EXPECT_NE(log.text().find("cannot delete node secret from keychain"), std::string::npos);
  // Clearing forgets the secret in memory even though the delete failed; the keychain item
  // survives.
  EXPECT_EQ(keychain->peek(SECRET_ITEM), "stored");
  // Neither secret may appear in the log. The search is for the bare words, so no message on these
  // paths may contain them for another reason.
  EXPECT_EQ(log.text().find("typed"), std::string::npos);
  EXPECT_EQ(log.text().find("stored"), std::string::npos);
}

TEST(SecretStore, WithoutAKeychainEverythingIsSessionOnly) {
  LogCapture log;
  SecretStore store = SecretStore::open(nullptr, SERVICE);
  EXPECT_FALSE(store.has_keychain());
  EXPECT_NE(log.text().find("keychain unavailable"), std::string::npos);
  EXPECT_EQ(store.storage(), SecretStorage::SessionOnly);
  store.load();
  EXPECT_TRUE(store.set("s"));
  EXPECT_EQ(store.secret(), "s");
  EXPECT_EQ(store.storage(), SecretStorage::SessionOnly);
  store.clear();
  EXPECT_FALSE(store.secret());
}

TEST(SecretStore, StorageIsWrittenAsText) {
  // Both JSON types are tried, since a conversion for one does not prove that the other works.
  EXPECT_EQ(vorn::util::json::Json(SecretStorage::Keychain).dump(), R"("keychain")");
  EXPECT_EQ(vorn::util::json::OrderedJson(SecretStorage::SessionOnly).dump(), R"("session_only")");
}

TEST(KeychainItem, OpeningChecksTheNames) {
  auto keychain = std::make_shared<MemoryKeychain>();
  EXPECT_TRUE(KeychainItem::open(keychain, "s", "a"));
  EXPECT_EQ(KeychainItem::open(keychain, "", "a").error().kind, KeychainError::Kind::BadValue);
  EXPECT_EQ(KeychainItem::open(keychain, "s", "\xff").error().kind, KeychainError::Kind::BadValue);
  EXPECT_EQ(KeychainItem::open(nullptr, "s", "a").error().kind, KeychainError::Kind::NoAccess);
  // Opening an item checks names only; it must not write anything, even when the names are good.
  EXPECT_EQ(keychain->changes(), 0u);
}

// A keychain call that never answers costs the caller the time-out, not a
// blocked thread.
TEST(KeychainDeadline, AHangingCallEndsInAFailure) {
  // Shared and captured by value, because the hanging call outlives run_with_deadline and may
  // outlive this test; references to locals would then dangle.
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = detail::run_with_deadline(std::chrono::milliseconds(20), [gate, released, finished] {
    std::unique_lock lock(gate->first);
    gate->second.wait(lock, [&] { return *released; });
    finished->store(true);
    return tl::expected<std::string, KeychainError>("late");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, KeychainError::Kind::NoAccess);
  EXPECT_EQ(result.error().display(), "Couldn't access platform secure storage: no answer from the keyring within 20 ms");
  // The error came back while the call was still waiting, so the caller did not sit it out.
  EXPECT_FALSE(finished->load());
  {
    // The flag is changed under the mutex that the waiting call holds when it checks it, so the
    // wake-up cannot be missed. This lets the left-over call end.
    std::lock_guard lock(gate->first);
    *released = true;
  }
  gate->second.notify_all();

  // A call that answers in time has its own result passed through. The 60 s limit is wide so that
  // a slow machine does not fail the test.
  auto quick = detail::run_with_deadline(std::chrono::seconds(60), [] {
    return tl::expected<std::string, KeychainError>("answer");
  });
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, "answer");
}
