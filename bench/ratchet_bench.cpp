// What one chat message costs in the message ratchet, beside libolm (the
// double ratchet of Matrix, Debian's libolm) doing the same on an
// established session, in one run:
//
//   one_way      one side writes, the other reads: one chain, no exchange steps
//   turn_taking  every message is answered: each open is an exchange step
//
// One message is a seal and an open. Ours opens on a copy of the receiver's
// session and keeps the copy, as the application does. Sizes: 100 bytes and
// 1 KiB of plaintext. Compare items_per_second of the same pattern and size.
//
// Then what the chat key store adds to each sealed message (BM_KeyStore):
// the store's part for one peer read, one session seals, and the change is
// stored (a record appended to the store's journal, folded into
// chat-keys.vault now and then), with 1, 10 and 100 stored sessions and with
// 100 sessions of 2000 stored keys.

#include <benchmark/benchmark.h>
#include <olm/olm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/secrets/keychain.hpp"
#include "app/state/state.hpp"
#include "core/ratchet/session.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core::ratchet;
using vorn::util::Bytes;

const Bytes AB = {'a', 'l', 'i', 'c', 'e', 0, 'b', 'o', 'b'};
const Bytes BA = {'b', 'o', 'b', 0, 'a', 'l', 'i', 'c', 'e'};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ratchet_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- ours --------------------------------------------------------------------

struct Pair {
  Session alice, bob;
};

// Both sides past their first exchange step, as in a conversation under way.
Pair established() {
  const KeyPair prekey = KeyPair::generate();
  Session alice = Session::start(prekey.public_key).value();
  const Sealed first = alice.seal(vorn::util::as_bytes("hello"), AB).value();
  Session bob = Session::accept(prekey, first.header).value();
  if (!bob.open(first.header, first.ciphertext, AB)) fail("first open");
  const Sealed reply = bob.seal(vorn::util::as_bytes("hi"), BA).value();
  if (!alice.open(reply.header, reply.ciphertext, BA)) fail("reply open");
  return {std::move(alice), std::move(bob)};
}

// One message: seal, then open on a copy of the receiver that is then kept.
void vorn_message(Session& from, Session& to, const Bytes& plaintext, const Bytes& ad) {
  auto sealed = from.seal(plaintext, ad);
  if (!sealed) fail("seal");
  Session copy = to;
  auto opened = copy.open(sealed->header, sealed->ciphertext, ad);
  if (!opened || opened->size() != plaintext.size()) fail("open");
  to = std::move(copy);
  benchmark::DoNotOptimize(opened->data());
}

void BM_OneWay_Vorn(benchmark::State& state) {
  Pair pair = established();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) vorn_message(pair.alice, pair.bob, plaintext, AB);
  state.SetItemsProcessed(state.iterations());
}

void BM_TurnTaking_Vorn(benchmark::State& state) {
  Pair pair = established();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  bool alice_writes = true;
  for (auto _ : state) {
    if (alice_writes) {
      vorn_message(pair.alice, pair.bob, plaintext, AB);
    } else {
      vorn_message(pair.bob, pair.alice, plaintext, BA);
    }
    alice_writes = !alice_writes;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- libolm ------------------------------------------------------------------

std::vector<std::uint8_t> random_buffer(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  vorn::util::random_bytes(out);
  return out;
}

struct OlmAccountBox {
  std::unique_ptr<std::uint8_t[]> memory{new std::uint8_t[olm_account_size()]};
  OlmAccount* account = olm_account(memory.get());

  OlmAccountBox() {
    auto random = random_buffer(olm_create_account_random_length(account));
    if (olm_create_account(account, random.data(), random.size()) == olm_error()) fail("olm account");
  }
  ~OlmAccountBox() { olm_clear_account(account); }

  vorn::util::json::Json json(std::size_t (*length)(const OlmAccount*),
                              std::size_t (*read)(OlmAccount*, void*, std::size_t)) {
    std::string text(length(account), '\0');
    const std::size_t n = read(account, text.data(), text.size());
    if (n == olm_error()) fail("olm account keys");
    text.resize(n);
    return vorn::util::json::parse_strict(text).value();
  }
};

struct OlmSessionBox {
  std::unique_ptr<std::uint8_t[]> memory{new std::uint8_t[olm_session_size()]};
  OlmSession* session = olm_session(memory.get());
  ~OlmSessionBox() { olm_clear_session(session); }
};

struct OlmPair {
  OlmAccountBox alice_account, bob_account;
  OlmSessionBox alice, bob;
};

// One message from `from` to `to`; with `inbound_account`, `to` is first
// made from it (the first, pre-key message).
void olm_message(OlmSession* from, OlmSession* to, const Bytes& plaintext, std::string& wire,
                 std::vector<std::uint8_t>& out, OlmAccount* inbound_account = nullptr) {
  const std::size_t type = olm_encrypt_message_type(from);
  std::vector<std::uint8_t> random(olm_encrypt_random_length(from));
  if (!random.empty()) vorn::util::random_bytes(random);
  wire.resize(olm_encrypt_message_length(from, plaintext.size()));
  const std::size_t written = olm_encrypt(from, plaintext.data(), plaintext.size(), random.data(), random.size(),
                                          wire.data(), wire.size());
  if (written == olm_error()) fail(std::string("olm_encrypt: ") + olm_session_last_error(from));
  if (inbound_account != nullptr) {
    std::string copy(wire.data(), written);  // creating the session consumes its buffer
    if (olm_create_inbound_session(to, inbound_account, copy.data(), copy.size()) == olm_error()) {
      fail(std::string("olm inbound: ") + olm_session_last_error(to));
    }
  }
  out.resize(plaintext.size() + 64);
  const std::size_t n = olm_decrypt(to, type, wire.data(), written, out.data(), out.size());
  if (n != plaintext.size()) fail(std::string("olm_decrypt: ") + olm_session_last_error(to));
  benchmark::DoNotOptimize(out.data());
}

std::unique_ptr<OlmPair> olm_established() {
  auto pair = std::make_unique<OlmPair>();
  OlmAccount* bob = pair->bob_account.account;
  auto otk_random = random_buffer(olm_account_generate_one_time_keys_random_length(bob, 1));
  if (olm_account_generate_one_time_keys(bob, 1, otk_random.data(), otk_random.size()) == olm_error()) {
    fail("olm one-time key");
  }
  const auto identity = pair->bob_account.json(&olm_account_identity_keys_length, &olm_account_identity_keys);
  const auto one_time = pair->bob_account.json(&olm_account_one_time_keys_length, &olm_account_one_time_keys);
  const std::string identity_key = identity.at("curve25519").get<std::string>();
  const std::string one_time_key = one_time.at("curve25519").begin()->get<std::string>();

  auto random = random_buffer(olm_create_outbound_session_random_length(pair->alice.session));
  if (olm_create_outbound_session(pair->alice.session, pair->alice_account.account, identity_key.data(),
                                  identity_key.size(), one_time_key.data(), one_time_key.size(), random.data(),
                                  random.size()) == olm_error()) {
    fail("olm outbound");
  }
  std::string wire;
  std::vector<std::uint8_t> out;
  olm_message(pair->alice.session, pair->bob.session, Bytes{'h', 'i'}, wire, out, bob);
  olm_message(pair->bob.session, pair->alice.session, Bytes{'h', 'o'}, wire, out);
  return pair;
}

void BM_OneWay_Olm(benchmark::State& state) {
  auto pair = olm_established();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  std::string wire;
  std::vector<std::uint8_t> out;
  for (auto _ : state) olm_message(pair->alice.session, pair->bob.session, plaintext, wire, out);
  state.SetItemsProcessed(state.iterations());
}

void BM_TurnTaking_Olm(benchmark::State& state) {
  auto pair = olm_established();
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 'x');
  std::string wire;
  std::vector<std::uint8_t> out;
  bool alice_writes = true;
  for (auto _ : state) {
    if (alice_writes) {
      olm_message(pair->alice.session, pair->bob.session, plaintext, wire, out);
    } else {
      olm_message(pair->bob.session, pair->alice.session, plaintext, wire, out);
    }
    alice_writes = !alice_writes;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the key store -----------------------------------------------------------
//
// What recording one sealed message costs: with_chat_keys runs the seal on
// the store and appends what changed to the journal beside chat-keys.vault.
// bytes_on_disk is what the store takes on disk after the run, as it lies:
// chat-keys.vault (absent until a fold wrote it) and its journal(s);
// journal_bytes_per_message is the journal's growth per message while no
// fold came between (absent when one did).

class KeyStore {
 public:
  KeyStore(int sessions, const Session& session) {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("vorn-ratchet-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    state_ = vorn::app::AppState::load(root_ / "config", root_ / "data",
                                       std::make_shared<vorn::app::secrets::MemoryKeychain>());
    state_->install_keychain(state_->open_keychain());
    auto filled = state_->with_chat_keys([&](vorn::app::ChatKeys& keys) {
      for (int i = 0; i < sessions; ++i) keys.sessions.emplace(peer(i), session);
    });
    if (!filled) fail("cannot fill the key store: " + filled.error().message);
  }
  ~KeyStore() {
    state_.reset();
    std::filesystem::remove_all(root_);
  }

  static std::string peer(int i) { return "peer" + std::to_string(i); }

  // One message to `peer(0)`, sealed and recorded.
  void seal(const Bytes& plaintext) {
    auto sealed = state_->with_chat_keys([&](vorn::app::ChatKeys& keys) {
      return keys.sessions.at(peer(0)).seal(plaintext, AB).has_value();
    });
    if (!sealed || !*sealed) fail("cannot seal through the key store");
  }

  // The bytes of each file that holds the store, those absent counting 0.
  struct OnDisk {
    std::uintmax_t vault = 0, journal = 0;
    std::uintmax_t total() const { return vault + journal; }
  };
  OnDisk on_disk() const {
    const std::filesystem::path vault = root_ / "data" / "chat-keys.vault";
    const auto size_of = [](const std::filesystem::path& path) -> std::uintmax_t {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(path, ec);
      return ec ? 0 : size;
    };
    return {size_of(vault), size_of(vorn::app::vault::Journal::path_for(vault)) +
                                size_of(vorn::app::vault::Journal::next_path_for(vault))};
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<vorn::app::AppState> state_;
};

// A session holding `stored` keys: that many messages of the peer's arrived
// late or not at all.
Session with_stored_keys(std::size_t stored) {
  Pair pair = established();
  std::vector<Sealed> flight;
  while (pair.bob.skipped.size() < stored) {
    const std::size_t chunk = std::min<std::size_t>(stored - pair.bob.skipped.size(), Session::MAX_SKIP);
    Sealed last;
    for (std::size_t i = 0; i <= chunk; ++i) last = pair.alice.seal(Bytes{'x'}, AB).value();
    if (!pair.bob.open(last.header, last.ciphertext, AB)) fail("open ahead");
    // Turn the ratchet so that the next chunk lands on a new chain.
    const Sealed reply = pair.bob.seal(Bytes{'y'}, BA).value();
    if (!pair.alice.open(reply.header, reply.ciphertext, BA)) fail("reply");
  }
  return pair.bob;
}

void BM_KeyStore(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const std::size_t stored = static_cast<std::size_t>(state.range(1));
  KeyStore store(sessions, with_stored_keys(stored));
  const Bytes plaintext(100, 'x');
  const KeyStore::OnDisk before = store.on_disk();
  for (auto _ : state) store.seal(plaintext);
  state.SetItemsProcessed(state.iterations());
  const KeyStore::OnDisk after = store.on_disk();
  state.counters["bytes_on_disk"] = static_cast<double>(after.total());
  if (after.vault == before.vault && after.journal >= before.journal && state.iterations() > 0) {
    state.counters["journal_bytes_per_message"] =
        static_cast<double>(after.journal - before.journal) / static_cast<double>(state.iterations());
  }
}

// Side by side: each pattern and size, ours then libolm's.
BENCHMARK(BM_OneWay_Vorn)->Arg(100)->Arg(1024);
BENCHMARK(BM_OneWay_Olm)->Arg(100)->Arg(1024);
BENCHMARK(BM_TurnTaking_Vorn)->Arg(100)->Arg(1024);
BENCHMARK(BM_TurnTaking_Olm)->Arg(100)->Arg(1024);
// (sessions, stored keys per session); the largest store is tens of MB whole.
BENCHMARK(BM_KeyStore)->Args({1, 0})->Args({10, 0})->Args({100, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyStore)->Args({100, 2000})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
