// One chat message added to a stored history through AppState::with_history
// at 1,000, 10,000 and 100,000 stored messages, against the floor measured in
// the same run: the same plaintext bytes (the history's text as chat.vault
// holds it) sealed with libsodium's XChaCha20-Poly1305 and written with
// write, fsync, rename and an fsync of the folder. Beside it, at each size,
// the chat_overview command through the dispatcher, the whole-history copy
// that a copying overview would take under the read lock, and how long an
// add holds the state's write lock (measured by a reader that asks for the
// read lock while the add runs); and chat_search (on a copy of the history)
// beside the same search made under the read lock.
//
// The history is spread over 50 conversations, each message about 100
// characters of text with an id as the chat service makes them. Best of the
// rounds for each figure.
//
// Beside the whole-file floor stands the append floor: the message's own
// record (its JSON as the journal holds it) sealed and appended to a file
// with write and fdatasync. Targets: an add at most 2x the append floor, and
// the add at 100,000 messages within 1.5x of the add at 1,000. "reopen" is
// what an unlock costs besides the passphrase's key derivation: a new state
// on the same folder reading chat.vault and its journal, beside a state on
// an empty folder.
//
// Then the chat key store's share of one message (the peer's session read,
// advanced and stored again) with 1 and with 100 stored sessions of 2,000
// stored message keys each. Target: within 1.5x of each other.
//
// Then memory: a new process unlocks the 100,000-message folder and opens
// one conversation with chat_open; its resident set once the reply is let go
// (beside it, the figure while the reply is held) against the plaintext of
// chat.vault. Target: under 2x the plaintext.
//
// And chat_open of a conversation of 50,000 messages through the
// dispatcher, beside Python's json.dumps of the same messages (compact, as
// the reply writes them), run in turns with it: the interpreter reads the
// messages, then times its dumps alone. Target: within 2x of Python.
//
// Then the stalls: at 100,000 messages (in a process of its own, its journal
// folded every 512 KiB so that several folds come within the run: a fold's
// cost does not depend on how often it comes), 12,000 adds one after
// another, each timed, while the folder thread folds the journal beside
// them; their p50, p99 and max beside the append floor's over as many
// appends, and apart from them how long each add waited for the state's
// write lock (what a fold holds up). Target: no add waits more than 20 ms
// for the lock (its whole time also holds its flush, which the disk decides:
// the floor's max beside it shows what the disk alone gave).
//
// Then memory after large answers: a new process unlocks a folder with a
// conversation of 50,000 messages and opens it with chat_open once, then
// eleven times more, all at once, on the command pool's threads (each a
// thread of its own, as calls that overlap are); its resident set once the
// replies are let go, after the first and after all twelve. Target: within
// 1.25x.
//
// Usage: history_bench [rounds]; history_bench reopen ROUNDS builds the
// 100,000-message folder and only reopens it, for a profiler.

#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/all.hpp"
#include "bench/history_messages.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/state/state.hpp"
#include "app/state/chat_keys.hpp"
#include "core/chat/history.hpp"
#include "core/ratchet/key_pair.hpp"
#include "core/ratchet/session.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::core::chat::History;
using vorn::core::chat::Message;

using vorn::bench::CONVERSATIONS;
using vorn::bench::make_message;
using vorn::bench::peer_of;
constexpr std::array<std::size_t, 3> SIZES = {1000, 10000, 100000};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "history_bench: %s\n", what.c_str());
  std::exit(1);
}

double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}



using Key = std::array<unsigned char, 32>;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;

// `plaintext` sealed under a fresh nonce, laid out as `lead` zero bytes, the
// nonce, then the ciphertext.
std::vector<unsigned char> seal(const std::string& plaintext, const Key& key, std::size_t lead) {
  std::vector<unsigned char> out(lead + NONCE_BYTES + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned char* nonce = out.data() + lead;
  randombytes_buf(nonce, NONCE_BYTES);
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_BYTES, nullptr,
                                             reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                                             nullptr, 0, nullptr, nonce, key.data());
  return out;
}

void write_all(int fd, const unsigned char* bytes, std::size_t size, const char* what) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n <= 0) fail(std::string("cannot write ") + what);
    done += static_cast<std::size_t>(n);
  }
}

// The floor: seal `plaintext` and replace `target` with it as an atomic
// writer must.
void floor_write(const fs::path& target, const std::string& plaintext, const Key& key) {
  const std::vector<unsigned char> sealed = seal(plaintext, key, 0);
  const fs::path temp = fs::path(target).replace_extension("floor-tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot open the floor's file");
  write_all(fd, sealed.data() + NONCE_BYTES, sealed.size() - NONCE_BYTES, "the floor's file");
  if (::fsync(fd) != 0) fail("cannot fsync the floor's file");
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot rename the floor's file");
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) fail("cannot fsync the floor's folder");
  ::close(dir);
}

// The append floor: `record` sealed and appended durably to `target`, its
// nonce after room for a length.
void append_floor(int fd, const std::string& record, const Key& key) {
  const std::vector<unsigned char> sealed = seal(record, key, 4);
  write_all(fd, sealed.data(), sealed.size(), "the append floor's file");
  if (::fdatasync(fd) != 0) fail("cannot fdatasync the append floor's file");
}

using Keychain = std::shared_ptr<vorn::app::secrets::MemoryKeychain>;

// A state on the folder, unlocked with the keychain's vault key.
std::shared_ptr<vorn::app::AppState> open_state(const fs::path& dir, const Keychain& keychain) {
  auto state = vorn::app::AppState::load(dir / "config", dir / "data", keychain);
  state->install_keychain(state->open_keychain());
  return state;
}

void point_at(vorn::app::AppState& state, const std::string& node_url) {
  vorn::app::settings::NodeSettings settings;
  settings.url = node_url;
  if (!state.save_node_settings(settings, std::nullopt)) fail("cannot point the state at the node");
}

void point_at(vorn::app::AppState& state, const vorn::testing::FakeNode& node) { point_at(state, node.url()); }

// The unlock's own part: the state is let go after the clock stops, since
// its end folds what the journal holds into chat.vault (a whole write and
// sync of the file, which an exit pays, not an unlock).
double reopen(const fs::path& dir, const Keychain& keychain,
              std::size_t expected) {
  std::shared_ptr<vorn::app::AppState> state;
  const double took = timed([&] {
    state = open_state(dir, keychain);
    std::size_t count = 0;
    state->read_history([&](const History& history) {
      for (const auto& [peer, conversation] : history.conversations()) count += conversation.messages.size();
    });
    if (count != expected) fail("the reopened history lost messages");
  });
  state.reset();
  return took;
}

struct Figures {
  double add = 1e9, floor = 1e9, overview = 1e9, copy = 1e9, held = 1e9, search = 1e9, search_locked = 1e9;
  double append = 1e9, reopen = 1e9, reopen_empty = 1e9;
  std::size_t bytes = 0;
  Keychain keychain{};  // of the folder
};

Figures measure(const fs::path& root, std::size_t size, int rounds) {
  const fs::path dir = root / std::to_string(size);
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = open_state(dir, keychain);
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};

  const auto filled = state->with_history([&](History& history) {
    for (std::size_t n = 0; n < size; ++n) history.add(peer_of(n), make_message(n));
  });
  if (!filled) fail("cannot fill the history: " + filled.error().message);
  state->fold_journals();
  const int append_fd =
      ::open((dir / "data" / "floor.journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (append_fd < 0) fail("cannot open the append floor's file");

  Key key{};
  randombytes_buf(key.data(), key.size());
  const fs::path floor_file = dir / "data" / "floor.vault";

  Figures figures;
  figures.keychain = keychain;
  std::size_t next = size;
  for (int round = 0; round < rounds; ++round) {
    const Message added = make_message(next);
    const std::string peer = peer_of(next);
    ++next;
    // The append floor and the add side by side, before the whole-file
    // floor's large write and sync can weigh on the disk either meets.
    const std::string record = vorn::util::json::dump_compact(
        vorn::util::json::OrderedJson::array({vorn::util::json::OrderedJson::array({"add", peer, added.to_json()})}));
    figures.append = std::min(figures.append, timed([&] { append_floor(append_fd, record, key); }));
    figures.add = std::min(figures.add, timed([&] {
      const auto done = state->with_history([&](History& history) { history.add(peer, added); });
      if (!done) fail("cannot add a message: " + done.error().message);
    }));

    // The same plaintext as the save just sealed.
    const std::string plaintext = state->read_history([](const History& history) { return history.to_json_text(); });
    figures.bytes = plaintext.size();
    figures.floor = std::min(figures.floor, timed([&] { floor_write(floor_file, plaintext, key); }));

    figures.overview = std::min(figures.overview, timed([&] {
      const auto reply = dispatcher.invoke_sync("chat_overview", "{}");
      if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("chat_overview failed: " + reply.body);
    }));
    figures.copy = std::min(figures.copy, timed([&] {
      const History copy = state->history();
      if (copy.conversations().size() != CONVERSATIONS) fail("the copy lost conversations");
    }));
    // chat_search as it runs (on a copy), and the same search made under
    // the read lock, which would hold the lock for all of it.
    figures.search = std::min(figures.search, timed([&] {
      const auto reply = dispatcher.invoke_sync("chat_search", R"({"query":"brown fox"})");
      if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("chat_search failed: " + reply.body);
    }));
    figures.search_locked = std::min(figures.search_locked, timed([&] {
      const auto hits = state->read_history([](const History& history) { return history.search("brown fox", 50); });
      if (hits.size() != 50) fail("the search found too little");
    }));

    // The write lock's hold: a reader that asks while an add runs waits for
    // it; the reader's wait from when the add had the lock is the hold.
    std::atomic<bool> inside{false};
    std::chrono::steady_clock::time_point entered;
    const Message late = make_message(next);
    const std::string late_peer = peer_of(next);
    ++next;
    std::thread writer([&] {
      const auto done = state->with_history([&](History& history) {
        entered = std::chrono::steady_clock::now();
        inside.store(true);
        history.add(late_peer, late);
      });
      if (!done) fail("cannot add a message: " + done.error().message);
    });
    while (!inside.load()) std::this_thread::yield();
    (void)state->chat_status();  // the read lock, once the writer lets go
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - entered).count();
    writer.join();
    figures.held = std::min(figures.held, held);
  }
  ::close(append_fd);

  // An unlock without the key derivation: a fresh state reading the files
  // this one left (with what its journal holds), and one on an empty folder.
  const std::size_t stored = next;
  const fs::path empty = root / (std::to_string(size) + "-empty");
  for (int round = 0; round < rounds; ++round) {
    figures.reopen = std::min(figures.reopen, reopen(dir, keychain, stored));
    figures.reopen_empty = std::min(figures.reopen_empty, reopen(empty, keychain, 0));
  }
  return figures;
}

// A session with `stored` stored message keys.
vorn::core::ratchet::Session session_with(std::size_t stored) {
  auto session = vorn::core::ratchet::Session::start(vorn::core::ratchet::KeyPair::generate().public_key);
  if (!session) fail("cannot start a session");
  for (std::size_t i = 0; i < stored; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string ratchet_key(64, '0');
    for (std::size_t j = 0; j < 64; ++j) ratchet_key[j] = "0123456789abcdef"[bytes[j % 32] >> (j % 2 ? 0 : 4) & 15];
    session->skipped.emplace(vorn::core::ratchet::SkippedIndex{ratchet_key, static_cast<std::uint32_t>(i)},
                             vorn::core::ratchet::SecretKey(std::span<const std::uint8_t, 32>(bytes)));
  }
  return std::move(*session);
}

// The key store's share of one message with `sessions` stored sessions.
double keys_message(const fs::path& root, std::size_t sessions, int rounds) {
  const fs::path dir = root / ("keys-" + std::to_string(sessions));
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = open_state(dir, keychain);
  const vorn::core::ratchet::Session full = session_with(vorn::core::ratchet::Session::MAX_SKIPPED);
  const auto filled = state->with_chat_keys([&](vorn::app::ChatKeys& keys) {
    (void)keys.prekey("me");
    for (std::size_t i = 0; i < sessions; ++i) keys.sessions.insert_or_assign(peer_of(i), full);
  });
  if (!filled) fail("cannot fill the key store: " + filled.error().message);
  state->fold_journals();

  double best = 1e9;
  for (int round = 0; round < rounds * 4; ++round) {
    const std::string peer = peer_of(static_cast<std::size_t>(round) % sessions);
    best = std::min(best, timed([&] {
      auto keys = state->chat_keys_for(peer);
      if (!keys) fail("cannot read the key store: " + keys.error().message);
      vorn::core::ratchet::Session session = keys->sessions.at(peer);
      session.sent += 1;  // what sealing one message changes, besides its chain key
      const auto stored = state->with_chat_keys_for(
          peer, [&](vorn::app::ChatKeys& store) { store.sessions.insert_or_assign(peer, session); });
      if (!stored) fail("cannot store the session: " + stored.error().message);
    }));
  }
  return best;
}


// ---- memory after an unlock and one open, in a process of its own ------------

std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
  }
  return 0;
}

vorn::app::secrets::ItemId vault_key_item() {
  return {vorn::app::secrets::keychain_service(), std::string(vorn::app::secrets::VAULT_KEY_ACCOUNT)};
}

// What the heap holds, all arenas together.
struct HeapFigures {
  std::size_t resident = 0;  // KiB, the whole process
  std::size_t in_use = 0;    // bytes handed out by malloc, mapped blocks included
  std::size_t free = 0;      // bytes malloc holds free inside its arenas
  std::size_t mapped = 0;    // bytes in blocks of their own mapping
};

HeapFigures heap_now() {
  const struct mallinfo2 info = ::mallinfo2();
  return {resident_kib(), info.uordblks + info.hblkhd, info.fordblks, info.hblkhd};
}

std::string heap_text(const HeapFigures& heap) {
  char line[160];
  std::snprintf(line, sizeof line, "rss %.1f MiB, in use %.1f MiB, free in the heap %.1f MiB, mapped %.1f MiB",
                static_cast<double>(heap.resident) / 1024, static_cast<double>(heap.in_use) / (1024 * 1024),
                static_cast<double>(heap.free) / (1024 * 1024), static_cast<double>(heap.mapped) / (1024 * 1024));
  return line;
}

// What malloc hands out for `n` bytes: the block with its header, in steps of 16.
std::size_t block_of(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// The heap block behind a string, if it has one (the short ones live inside it).
std::size_t string_heap(const std::string& text) {
  return text.capacity() > std::string().capacity() ? block_of(text.capacity() + 1) : 0;
}

// Where the history's own memory goes, as its structures stand.
std::string history_text(const History& history) {
  std::size_t messages = 0, records = 0, slack = 0, ids = 0, texts = 0, others = 0;
  for (const auto& [peer, conversation] : history.conversations()) {
    messages += conversation.messages.size();
    records += conversation.messages.size() * sizeof(Message);
    slack += (conversation.messages.capacity() - conversation.messages.size()) * sizeof(Message);
    for (const Message& message : conversation.messages) {
      ids += message.id.allocated() ? block_of(message.id.allocated()) : 0;
      texts += string_heap(message.text);
      if (!message.trust.is_verified()) others += string_heap(message.trust.reason());
      if (message.note) others += string_heap(*message.note);
      if (message.file) others += string_heap(*message.file);
    }
  }
  const auto mib = [](std::size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); };
  char line[320];
  std::snprintf(line, sizeof line,
                "%zu messages of %zu bytes: records %.1f MiB, vector slack %.1f MiB, ids %.1f MiB, texts %.1f MiB, "
                "other texts %.1f MiB; %.0f bytes a message",
                messages, sizeof(Message), mib(records), mib(slack), mib(ids), mib(texts), mib(others),
                messages ? static_cast<double>(records + slack + ids + texts + others) / static_cast<double>(messages)
                         : 0.0);
  return line;
}

// The child: the vault key comes on standard input; prints the resident KiB
// on its first line, then where the memory stands at each step. The node runs
// in the parent, as it runs beside the app and not inside it.
int memory_child(const fs::path& dir, const std::string& peer, const std::string& node_url) {
  const HeapFigures started = heap_now();
  std::string key;
  std::getline(std::cin, key);
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  if (!keychain->write(vault_key_item(), key)) fail("cannot hand the vault key over");
  auto state = vorn::app::AppState::load(dir / "config", dir / "data", keychain);
  const HeapFigures loaded = heap_now();
  state->install_keychain(state->open_keychain());
  const HeapFigures unlocked = heap_now();
  point_at(*state, node_url);
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};
  HeapFigures opened;
  {
    const auto reply =
        dispatcher.invoke_sync("chat_open", vorn::util::json::dump_compact(vorn::util::json::Json{{"name", peer}}));
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("chat_open failed: " + reply.body);
    opened = heap_now();
  }
  // The app hands a reply to the page and lets it go: what stays is the
  // figure that counts.
  const HeapFigures answered = heap_now();
  std::printf("%zu\n", answered.resident);
  std::printf("  at start:      %s\n", heap_text(started).c_str());
  std::printf("  state loaded:  %s\n", heap_text(loaded).c_str());
  std::printf("  unlocked:      %s\n", heap_text(unlocked).c_str());
  std::printf("  one chat_open: %s, its reply still held\n", heap_text(opened).c_str());
  std::printf("  answered:      %s\n", heap_text(answered).c_str());
  std::printf("  history: %s\n", state->read_history(history_text).c_str());
  return 0;
}

// Runs `command` with `input` on its standard input; its standard output.
std::string run_with_input(const std::string& command, const fs::path& out, const std::string& input) {
  FILE* child = ::popen((command + " > '" + out.string() + "'").c_str(), "w");
  if (!child) fail("cannot start " + command);
  std::fputs(input.c_str(), child);
  if (::pclose(child) != 0) fail(command + " failed");
  std::ifstream read(out);
  std::stringstream text;
  text << read.rdbuf();
  return text.str();
}

struct Memory {
  std::size_t kib = 0;
  std::string steps{};  // where it stood at each step
};

Memory memory_after_open(const fs::path& self, const fs::path& dir,
                         const Keychain& keychain) {
  const auto key = keychain->peek(vault_key_item());
  if (!key) fail("the vault key is not in the keychain");
  fs::create_directories(dir);
  const vorn::testing::FakeNode node;
  const std::string output = run_with_input("'" + self.string() + "' memory '" + dir.string() + "' " + peer_of(0) +
                                                " '" + node.url() + "'",
                                            dir / "memory.out", *key + "\n");
  const std::size_t first_line = output.find('\n');
  return {static_cast<std::size_t>(std::strtoull(output.c_str(), nullptr, 10)),
          first_line == std::string::npos ? std::string() : output.substr(first_line + 1)};
}

// ---- chat_open of 50,000 messages beside Python's json.dumps -----------------

constexpr std::size_t OPENED = 50000;

// Reads the messages once, then prints the best of three dumps in seconds.
constexpr const char* PYTHON_DUMPS = R"(
import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    messages = json.load(f)
best = 1e9
for _ in range(3):
    start = time.perf_counter()
    text = json.dumps(messages, ensure_ascii=False, separators=(",", ":"))
    best = min(best, time.perf_counter() - start)
print(best)
)";

struct OpenFigures {
  double open = 1e9, python = 1e9;
  std::size_t bytes = 0;
  Keychain keychain{};  // of the folder
};

OpenFigures open_figures(const fs::path& root, int rounds) {
  const fs::path dir = root / "open";
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  vorn::testing::FakeNode node;
  auto state = open_state(dir, keychain);
  point_at(*state, node);
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};
  const auto filled = state->with_history([&](History& history) {
    for (std::size_t n = 0; n < OPENED; ++n) history.add("big", make_message(n));
  });
  if (!filled) fail("cannot fill the history: " + filled.error().message);
  state->fold_journals();

  const fs::path messages_file = dir / "messages.json";
  {
    std::string text = "[";
    state->read_history([&](const History& history) {
      const auto messages = history.messages("big");
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) text += ',';
        messages[i].append_json_text(text);
      }
    });
    text += ']';
    std::ofstream(messages_file) << text;
  }
  const fs::path script = dir / "dumps.py";
  std::ofstream(script) << PYTHON_DUMPS;

  OpenFigures figures;
  figures.keychain = keychain;
  const std::string args = R"({"name":"big"})";
  for (int round = 0; round < rounds; ++round) {
    figures.open = std::min(figures.open, timed([&] {
      const auto reply = dispatcher.invoke_sync("chat_open", args);
      if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("chat_open failed: " + reply.body);
      figures.bytes = reply.body.size();
    }));
    const std::string output =
        run_with_input("python3 '" + script.string() + "' '" + messages_file.string() + "'", dir / "python.out", "");
    figures.python = std::min(figures.python, std::strtod(output.c_str(), nullptr));
  }
  return figures;
}

// ---- stalls: every add timed while folds come, in a process of its own -------

constexpr std::size_t STALL_SIZE = 100000;
constexpr std::size_t STALL_ADDS = 12000;
constexpr const char* STALL_FOLD_BYTES = "524288";

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};

Spread spread_of(std::vector<double> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  return {at(0.50), at(0.99), times.back()};
}

// Prints one line: "p50 p99 max" of the adds, of the floor, then the folds
// seen and how many adds took over 20 ms.
int stall_child(const fs::path& dir) {
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = open_state(dir, keychain);
  const auto filled = state->with_history([&](History& history) {
    for (std::size_t n = 0; n < STALL_SIZE; ++n) history.add(peer_of(n), make_message(n));
  });
  if (!filled) fail("cannot fill the history: " + filled.error().message);
  state->fold_journals();

  const fs::path vault_file = dir / "data" / "chat.vault";
  const auto stamp = [&] {
    std::error_code ec;
    return fs::last_write_time(vault_file, ec);
  };
  const int append_fd =
      ::open((dir / "data" / "floor.journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (append_fd < 0) fail("cannot open the append floor's file");
  Key key{};
  randombytes_buf(key.data(), key.size());

  std::vector<double> adds, floors, waits;
  adds.reserve(STALL_ADDS);
  floors.reserve(STALL_ADDS);
  waits.reserve(STALL_ADDS);
  std::size_t folds = 0, over = 0;
  auto last = stamp();
  for (std::size_t i = 0; i < STALL_ADDS; ++i) {
    const std::size_t n = STALL_SIZE + i;
    const Message added = make_message(n);
    const std::string peer = peer_of(n);
    const std::string record = vorn::util::json::dump_compact(
        vorn::util::json::OrderedJson::array({vorn::util::json::OrderedJson::array({"add", peer, added.to_json()})}));
    // In turns of ten, so that both meet the same moments of the machine.
    if (i % 20 < 10) {
      floors.push_back(timed([&] { append_floor(append_fd, record, key); }));
    }
    const auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point entered;
    const double took = timed([&] {
      const auto done = state->with_history([&](History& history) {
        entered = std::chrono::steady_clock::now();
        history.add(peer, added);
      });
      if (!done) fail("cannot add a message: " + done.error().message);
    });
    const double waited = std::chrono::duration<double>(entered - asked).count();
    adds.push_back(took);
    waits.push_back(waited);
    over += waited > 0.020;
    if (i % 20 >= 10) {
      floors.push_back(timed([&] { append_floor(append_fd, record, key); }));
    }
    if (const auto now = stamp(); now != last) {
      ++folds;
      last = now;
    }
  }
  ::close(append_fd);
  const Spread a = spread_of(adds), f = spread_of(floors), w = spread_of(waits);
  std::printf("%f %f %f %f %f %f %f %f %zu %zu\n", a.p50, a.p99, a.max, f.p50, f.p99, f.max, w.p99, w.max, folds, over);
  return 0;
}

// ---- memory after twelve large answers, in a process of its own -------------

constexpr std::size_t OPENS = 12;

// The vault key on standard input; prints the resident KiB after the first
// chat_open answered and after all twelve, then the heap at each step.
int opens_child(const fs::path& dir, const std::string& node_url) {
  std::string key;
  std::getline(std::cin, key);
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  if (!keychain->write(vault_key_item(), key)) fail("cannot hand the vault key over");
  auto state = vorn::app::AppState::load(dir / "config", dir / "data", keychain);
  state->install_keychain(state->open_keychain());
  point_at(*state, node_url);
  const HeapFigures unlocked = heap_now();
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}};
  const std::string args = R"({"name":"big"})";
  const auto check = [](const vorn::app::Reply& reply) {
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("chat_open failed: " + reply.body);
  };
  check(dispatcher.invoke("chat_open", args).get());
  const HeapFigures first = heap_now();
  {
    std::vector<std::future<vorn::app::Reply>> replies;
    for (std::size_t i = 1; i < OPENS; ++i) replies.push_back(dispatcher.invoke("chat_open", args));
    for (auto& reply : replies) check(reply.get());
  }
  const HeapFigures all = heap_now();
  std::printf("%zu %zu\n", first.resident, all.resident);
  std::printf("  unlocked:        %s\n", heap_text(unlocked).c_str());
  std::printf("  after the first: %s\n", heap_text(first).c_str());
  std::printf("  after %zu:       %s\n", OPENS, heap_text(all).c_str());
  return 0;
}

}  // namespace

// Only the reopen at the largest size, for a profiler: builds the folder,
// then reopens it `rounds` times.
int reopen_only(int rounds) {
  const fs::path root = fs::temp_directory_path() / ("vorn-history-reopen-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dir = root / "full";
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  {
    auto state = open_state(dir, keychain);
    const auto filled = state->with_history([&](History& history) {
      for (std::size_t n = 0; n < SIZES.back(); ++n) history.add(peer_of(n), make_message(n));
    });
    if (!filled) fail("cannot fill the history: " + filled.error().message);
    state->fold_journals();
  }
  std::fprintf(stderr, "filled\n");
  for (int round = 0; round < rounds; ++round) {
    const double full = reopen(dir, keychain, SIZES.back());
    const double empty = reopen(root / "empty", keychain, 0);
    std::printf("reopen %.1f ms, empty %.1f ms\n", full * 1e3, empty * 1e3);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "memory") return memory_child(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "stalls") return stall_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "reopen") return reopen_only(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "opens") return opens_child(argv[2], argv[3]);
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 5;
  if (sodium_init() < 0) fail("libsodium does not start");
  const fs::path root = fs::temp_directory_path() / ("vorn-history-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  std::printf("best of %d rounds, milliseconds\n", rounds);
  std::printf("%9s %10s %8s %8s %6s %9s %6s %9s %8s %9s %8s %8s %8s %8s\n", "messages", "plaintext", "add", "append",
              "ratio", "wholefile", "ratio", "overview", "copy", "lock held", "search", "locked", "reopen", "empty");
  bool within = true;
  double first_add = 0;
  Figures largest;
  for (const std::size_t size : SIZES) {
    const Figures f = measure(root, size, rounds);
    largest = f;
    const double ratio = f.add / f.append;
    if (first_add == 0) first_add = f.add;
    within = within && ratio <= 2.0 && f.add <= 1.5 * first_add;
    std::printf("%9zu %9zuk %8.3f %8.3f %6.2f %9.2f %6.3f %9.3f %8.2f %9.3f %8.2f %8.2f %8.1f %8.1f\n", size,
                f.bytes / 1024, f.add * 1e3, f.append * 1e3, ratio, f.floor * 1e3, f.add / f.floor, f.overview * 1e3,
                f.copy * 1e3, f.held * 1e3, f.search * 1e3, f.search_locked * 1e3, f.reopen * 1e3,
                f.reopen_empty * 1e3);
  }
  std::printf("targets: add at most 2.00 times the append floor, and within 1.50 times the add at %zu\n", SIZES[0]);
  std::printf("reopen at %zu messages %.1f ms over an empty one (target: under 500 ms)\n", SIZES.back(),
              (largest.reopen - largest.reopen_empty) * 1e3);
  within = within && largest.reopen - largest.reopen_empty <= 0.5;

  {
    const fs::path self = fs::canonical("/proc/self/exe");
    const Memory full = memory_after_open(self, root / std::to_string(SIZES.back()), largest.keychain);
    const Memory empty = memory_after_open(self, root / (std::to_string(SIZES.back()) + "-empty"), largest.keychain);
    const double plaintext = static_cast<double>(largest.bytes);
    const double ratio = static_cast<double>(full.kib) * 1024 / plaintext;
    const double own = (static_cast<double>(full.kib) - static_cast<double>(empty.kib)) * 1024;
    std::printf("resident after unlock and one chat_open answered at %zu messages: %.1f MiB, plaintext %.1f MiB (%.2fx, target under 2x)\n",
                SIZES.back(), static_cast<double>(full.kib) / 1024, plaintext / (1024 * 1024), ratio);
    std::printf("  over an empty folder's %.1f MiB: %.1f MiB (%.2fx the plaintext)\n",
                static_cast<double>(empty.kib) / 1024, own / (1024 * 1024), own / plaintext);
    std::printf("%s  the empty folder:\n%s", full.steps.c_str(), empty.steps.c_str());
    within = within && ratio < 2.0;
  }
  Keychain open_keychain_of_open_folder;
  {
    const OpenFigures open = open_figures(root, rounds);
    open_keychain_of_open_folder = open.keychain;
    std::printf("chat_open of %zu messages %.1f ms (%zuk reply), Python json.dumps %.1f ms (%.2fx, target at most 2x)\n",
                OPENED, open.open * 1e3, open.bytes / 1024, open.python * 1e3, open.open / open.python);
    within = within && open.open <= 2 * open.python;
  }

  {
    // The folder of open_figures holds the conversation of 50,000 messages.
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path dir = root / "open";
    const auto key = open_keychain_of_open_folder->peek(vault_key_item());
    if (!key) fail("the vault key is not in the keychain");
    const vorn::testing::FakeNode node;
    const std::string output =
        run_with_input("'" + self.string() + "' opens '" + dir.string() + "' '" + node.url() + "'", dir / "opens.out",
                       *key + "\n");
    std::size_t first = 0, all = 0;
    if (std::sscanf(output.c_str(), "%zu %zu", &first, &all) != 2) fail("the opens child printed nothing");
    const double ratio = static_cast<double>(all) / static_cast<double>(first);
    std::printf("resident after one chat_open of %zu messages %.1f MiB, after %zu (the last %zu at once) %.1f MiB (%.2fx, "
                "target at most 1.25x)\n",
                OPENED, static_cast<double>(first) / 1024, OPENS, OPENS - 1, static_cast<double>(all) / 1024, ratio);
    std::printf("%s", output.substr(output.find('\n') + 1).c_str());
    within = within && ratio <= 1.25;
  }
  {
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path dir = root / "stalls";
    fs::create_directories(dir);
    const std::string output = run_with_input("VORN_JOURNAL_FOLD_BYTES=" + std::string(STALL_FOLD_BYTES) + " '" +
                                                  self.string() + "' stalls '" + dir.string() + "'",
                                              dir / "stalls.out", "");
    double a50 = 0, a99 = 0, amax = 0, f50 = 0, f99 = 0, fmax = 0, w99 = 0, wmax = 0;
    std::size_t folds = 0, over = 0;
    if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %zu %zu", &a50, &a99, &amax, &f50, &f99, &fmax, &w99,
                    &wmax, &folds, &over) != 10) {
      fail("the stalls child printed nothing");
    }
    std::printf("every add at %zu messages, %zu adds, %zu folds: add p50 %.3f p99 %.3f max %.1f ms; append floor p50 "
                "%.3f p99 %.3f max %.1f ms\n",
                STALL_SIZE, STALL_ADDS, folds, a50 * 1e3, a99 * 1e3, amax * 1e3, f50 * 1e3, f99 * 1e3, fmax * 1e3);
    std::printf("  the wait for the write lock: p99 %.3f max %.1f ms; %zu adds waited over 20 ms (target: none)\n",
                w99 * 1e3, wmax * 1e3, over);
    within = within && wmax <= 0.020;
  }

  const double one = keys_message(root, 1, rounds);
  const double hundred = keys_message(root, 100, rounds);
  within = within && hundred <= 1.5 * one;
  std::printf("key store per message, sessions of %zu stored keys: 1 session %.3f ms, 100 sessions %.3f ms (%.2fx)\n",
              vorn::core::ratchet::Session::MAX_SKIPPED, one * 1e3, hundred * 1e3, hundred / one);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return within ? 0 : 2;
}
