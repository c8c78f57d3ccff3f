// The keychain layer against a real Secret Service. CTest runs every case
// inside scripts/with-session, which starts a private D-Bus session with an
// unlocked, throw-away gnome-keyring; outside such a session these tests fail
// rather than skip, so a machine without a keyring cannot pass them silently.

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/secrets/keychain.hpp"
#include "app/secrets/libsecret_keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/secrets/vault.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"

namespace fs = std::filesystem;
using namespace vorn::app::secrets;
using vorn::app::vault::Vault;

namespace {

// Six random bytes become 12 hex digits, which keeps names from separate tests and runs apart.
std::string unique(std::string_view prefix) {
  return std::string(prefix) + vorn::util::hex_encode(vorn::util::random_bytes(6));
}

// Owns the GError that a GLib call stores through &e.error and frees it on scope exit. A fresh one
// is made for each call because GLib expects the pointer to be null on entry.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : ""; }
};

// A collection of its own in the session's keyring, made and unlocked with a
// password through gnome-keyring's interface for that (no prompt), so a test
// can lock it without disturbing anything else that uses the keyring.
class PrivateCollection {
 public:
  PrivateCollection() {
    GErrorText e;
    // The session has to be open from the start, since master_secret() encodes the password for
    // it.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
    if (service_ == nullptr) {
      ADD_FAILURE() << "no Secret Service: " << e.text();
      return;
    }
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const std::string label = unique("vorn-test-");
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // The @ in the format inserts the already built secret as it is, and g_variant_new consumes
    // the properties builder, so neither is released here.
    GVariant* reply = call("CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &properties, master_secret()));
    // call() has already recorded the failure. path_ stays empty, which the tests check because a
    // constructor cannot end them.
    if (reply == nullptr) return;
    const char* path = nullptr;
    // &o borrows the string from reply, so it must be copied into path_ before the unref.
    g_variant_get(reply, "(&o)", &path);
    path_ = path;
    g_variant_unref(reply);
  }

  ~PrivateCollection() {
    if (service_ == nullptr) return;
    if (path_.empty()) {
      g_object_unref(service_);
      return;
    }
    // A test may end with the collection still locked, so it is unlocked before the deletion. The
    // deletion passes no error pointer, and its failure would not fail the test.
    unlock();
    GErrorText e;
    SecretCollection* collection = secret_collection_new_for_dbus_path_sync(
        service_, path_.c_str(), SECRET_COLLECTION_NONE, nullptr, &e.error);
    if (collection != nullptr) {
      secret_collection_delete_sync(collection, nullptr, nullptr);
      g_object_unref(collection);
    }
    g_object_unref(service_);
  }

  const std::string& path() const { return path_; }

  void lock() {
    GErrorText e;
    // The ^ao format reads a null-terminated array of object paths, so the trailing nullptr is
    // required.
    const char* objects[] = {path_.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "Lock", g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &e.error);
    // A failed assertion returns from lock() only; the calling test marks itself failed but
    // carries on.
    ASSERT_NE(reply, nullptr) << e.text();
    g_variant_unref(reply);
  }

  void unlock() {
    GVariant* reply = call("UnlockWithMasterPassword",
                           g_variant_new("(o@(oayays))", path_.c_str(), master_secret()));
    if (reply != nullptr) g_variant_unref(reply);
  }

 private:
  GDBusConnection* connection() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)); }

  // Creating and unlocking must present the same password, so both take it from here. The -1
  // length means the text is null-terminated, and the encoding needs the session opened in the
  // constructor.
  GVariant* master_secret() const {
    SecretValue* password = secret_value_new("collection-password", -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service_, password);
    secret_value_unref(password);
    return encoded;
  }

  // Returns a reply the caller must unref, or null after recording a test failure. No reply type
  // is given, so callers have to unpack the shape that their method returns.
  GVariant* call(const char* method, GVariant* arguments) {
    GErrorText e;
    GVariant* reply = g_dbus_connection_call_sync(
        connection(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
    if (reply == nullptr) ADD_FAILURE() << method << ": " << e.text();
    return reply;
  }

  SecretService* service_ = nullptr;
  std::string path_;
};

// Each call builds a separate client, which lets a test confirm that a value came from the keyring
// and not from the object that wrote it. Prompts are off by default, so a locked item gives an
// error and does not wait for a user.
std::shared_ptr<LibsecretKeychain> keychain(bool may_prompt = false, std::string collection = "default",
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return std::make_shared<LibsecretKeychain>(
      LibsecretKeychain::Options{timeout, may_prompt, std::move(collection)});
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GErrorText e;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs without a
    // service.
    ASSERT_NE(service, nullptr) << "no Secret Service (run through scripts/with-session): " << e.text();
    g_object_unref(service);
  }

  // GoogleTest makes a new fixture object for each test, so every case gets its own service name
  // and cannot see items that another left in the shared default collection.
  const std::string service_ = unique("org.vorn.Vorn.test.");
};

}  // namespace

TEST_F(SecretServiceTest, AbsentItemIsNoItem) {
  auto kc = keychain();
  const ItemId id{service_, "node-rpc-secret"};
  auto read = kc->read(id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::NoItem) << read.error().display();
  auto removed = kc->remove(id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, KeychainError::Kind::NoItem);
}

TEST_F(SecretServiceTest, ItemsAreWrittenReplacedAndDeleted) {
  auto kc = keychain();
  const ItemId id{service_, "node-rpc-secret"};
  const ItemId other{service_, "vault-key-v1"};
  // The non-ASCII letter checks that multi-byte text comes back unchanged.
  ASSERT_TRUE(kc->write(id, "first pässword"));
  ASSERT_TRUE(kc->write(other, "other"));
  EXPECT_EQ(*kc->read(id), "first pässword");
  ASSERT_TRUE(kc->write(id, "second"));
  EXPECT_EQ(*keychain()->read(id), "second");  // one item, replaced, seen by another client
  EXPECT_EQ(*kc->read(other), "other");
  ASSERT_TRUE(kc->remove(id));
  EXPECT_EQ(kc->read(id).error().kind, KeychainError::Kind::NoItem);
  EXPECT_EQ(*kc->read(other), "other");
  // Another data root has items of its own.
  EXPECT_EQ(kc->read(ItemId{service_ + "x", "vault-key-v1"}).error().kind, KeychainError::Kind::NoItem);
}

TEST_F(SecretServiceTest, ALockedItemIsAnErrorNotNoItem) {
  PrivateCollection collection;
  ASSERT_FALSE(collection.path().empty());
  auto kc = keychain(false, collection.path());
  const ItemId id{service_, "vault-key-v1"};
  const std::string key_text = vorn::util::base64_encode(vorn::util::random_bytes(32));
  auto first_write = kc->write(id, key_text);
  ASSERT_TRUE(first_write) << first_write.error().display();
  ASSERT_EQ(*kc->read(id), key_text);
  collection.lock();

  auto read = kc->read(id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::NoAccess) << read.error().display();
  // Both changes must be refused while locked; the read after unlock() confirms that the first
  // value survived them.
  EXPECT_EQ(kc->write(id, "replacement").error().kind, KeychainError::Kind::NoAccess);
  EXPECT_EQ(kc->remove(id).error().kind, KeychainError::Kind::NoAccess);
  // An item that does not exist is still told apart.
  EXPECT_EQ(kc->read(ItemId{service_, "node-rpc-secret"}).error().kind, KeychainError::Kind::NoItem);

  // The vault stays disabled and draws no new key over the locked one.
  const Vault vault = Vault::open(kc, service_);
  EXPECT_FALSE(vault.has_key());
  // A node secret typed now lives for the session only.
  SecretStore store = SecretStore::open(kc, service_);
  store.load();
  EXPECT_FALSE(store.secret());
  // The result of set() is not a success flag: it tests true here, where the secret ends up
  // SessionOnly, and false in SecretStoreRoundTrip, where the keychain takes it.
  EXPECT_TRUE(store.set("typed"));
  EXPECT_EQ(store.storage(), SecretStorage::SessionOnly);

  collection.unlock();
  EXPECT_EQ(*kc->read(id), key_text);
}

TEST_F(SecretServiceTest, ALockedItemThatNobodyUnlocksEndsInAFailure) {
  PrivateCollection collection;
  ASSERT_FALSE(collection.path().empty());
  const ItemId id{service_, "node-rpc-secret"};
  ASSERT_TRUE(keychain(false, collection.path())->write(id, "secret"));
  collection.lock();

  // With prompts allowed the keyring asks the desktop; nobody answers here,
  // so the call gives up (or the prompt is refused) and reports a failure.
  auto kc = keychain(true, collection.path(), std::chrono::milliseconds(1500));
  auto read = kc->read(id);
  ASSERT_FALSE(read);
  // The exact kind depends on whether the prompt timed out or was refused, so just NoItem is ruled
  // out: it would say that nothing is stored, although the item exists.
  EXPECT_NE(read.error().kind, KeychainError::Kind::NoItem) << read.error().display();
}

TEST_F(SecretServiceTest, VaultKeyIsMadeOnceAndOpensFilesLater) {
  auto kc = keychain();
  // Only the path is made here; the save below has to create the directory itself.
  const auto dir = fs::temp_directory_path() / unique("vorn-ss-");
  const Vault first = Vault::open(kc, service_);
  ASSERT_TRUE(first.has_key());
  auto stored = kc->read(ItemId{service_, "vault-key-v1"});
  ASSERT_TRUE(stored);
  // Base64 turns 32 bytes into 44 characters: 11 groups of 4, the last one padded.
  EXPECT_EQ(stored->size(), 44u);
  ASSERT_TRUE(first.save(dir / "contacts.vault", std::string("book")));

  // Opening again must find the stored key and not draw a new one, or the file saved by the first
  // vault would not open.
  const Vault again = Vault::open(keychain(), service_);
  auto loaded = again.load<std::string>(dir / "contacts.vault");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(**loaded, "book");

  ASSERT_TRUE(Vault::drop_keychain_copy(kc, service_));
  // Dropping a copy that is already gone still counts as success, so the call can be repeated.
  EXPECT_TRUE(Vault::drop_keychain_copy(kc, service_));
  EXPECT_EQ(kc->read(ItemId{service_, "vault-key-v1"}).error().kind, KeychainError::Kind::NoItem);
  // The first vault still holds its key in memory after the drop, so the item can be written back
  // and must equal the text read earlier.
  ASSERT_TRUE(Vault::restore_keychain_copy(kc, *first.key(), service_));
  EXPECT_EQ(*kc->read(ItemId{service_, "vault-key-v1"}), *stored);
  fs::remove_all(dir);
}

TEST_F(SecretServiceTest, SecretStoreRoundTrip) {
  auto kc = keychain();
  SecretStore store = SecretStore::open(kc, service_);
  store.load();
  EXPECT_FALSE(store.secret());
  // An absent item leaves the store on Keychain, unlike the locked collection above, which turns
  // it to SessionOnly.
  EXPECT_EQ(store.storage(), SecretStorage::Keychain);
  EXPECT_FALSE(store.set("token"));
  EXPECT_FALSE(store.set("token 2"));

  // A second store over a new client has to get the value from the keyring; it sees the later of
  // the two writes.
  SecretStore later = SecretStore::open(keychain(), service_);
  later.load();
  EXPECT_EQ(later.secret(), "token 2");
  EXPECT_TRUE(later.in_keychain());
  // Clearing must also delete the keyring item, which is checked through the first client.
  later.clear();
  EXPECT_EQ(kc->read(ItemId{service_, "node-rpc-secret"}).error().kind, KeychainError::Kind::NoItem);
}
