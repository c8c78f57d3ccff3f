#pragma once

// A BitNames node for tests: one shared chain (`FakeChain`) and any number of
// wallets on it, each served by its own JSON-RPC server on 127.0.0.1
// (`FakeNode`). It speaks the node's methods the way the client calls them
// and does the work for real:
//
// - wallets are seeded from recovery phrases (12 or 24 words of the fake's
//   own word list, with a checksum; `generate_phrase` makes one) and derive
//   every key and address from the seed, so the same phrase gives the same
//   wallet;
// - signing keys are Ed25519, encryption keys X25519; signatures, verdicts,
//   encryption and decryption are real, so only the wallet that holds a key
//   can sign with it or decrypt what was encrypted to it;
// - coins, addresses and outputs with memos live in one set of unspent
//   outputs shared by all wallets; transfers, withdrawals, name reservations,
//   registrations and signed name updates spend and create outputs at once
//   and wait in the mempool for a block; a block is mined on request
//   (`FakeChain::mine_block`, the node method "mine") or after every
//   transaction in auto-mine mode. Name records change when their
//   transaction is mined.
//
// The balance's available part counts coins whose transaction is in a block
// (deposits at once). A ciphertext is Base64 text; a signature "0x" and 128
// hex digits. Refusals are JSON-RPC error objects (code NODE_REFUSED) whose
// messages carry the texts callers look for: "the wallet does not have a
// seed", "Missing BitName <hash>", "verifying key … does not exist in the
// wallet" (likewise "encryption key …"), "seed has already been set",
// "failed to parse mnemonic: <reason>", "could not find bitname reservation
// for `<name>`", "bitname `<name>` is already registered", "not enough
// funds: …"; malformed parameters get INVALID_PARAMS.
//
// Failures can be injected per method (an error object, another result, a raw
// HTTP reply, a connection closed without a reply, a delay), the whole node can be made unreachable (`stop`), and
// every request's method name is kept in a call log. Parameters and results
// are never logged or kept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorn::testing {

// A JSON-RPC error object as the fake node answers it.
struct NodeError {
  std::int64_t code = 0;
  std::string message;
};

// Codes of the fake node's error objects.
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INVALID_REQUEST = -32600;
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
// The node refused: no seed, unknown name or key, not enough funds, …
inline constexpr std::int64_t NODE_REFUSED = -32000;

using NodeResult = tl::expected<util::json::OrderedJson, NodeError>;

// --- Recovery phrases ----------------------------------------------------------
// 2048 four-letter words, 11 bits each; 12 words carry 128 bits of entropy and
// a 4-bit checksum, 24 words 256 bits and an 8-bit checksum (SHA-256 of the
// entropy, as in BIP 39).

// The phrase of 16 or 32 bytes of entropy (any other size aborts).
std::string make_phrase(util::ByteView entropy);
// A fresh random phrase of 12 or 24 words.
std::string generate_phrase(std::size_t words = 12);
// The entropy of a phrase (words separated by white space), or why it is not
// one: "invalid number of words: {}", "unknown word `{}`", "invalid checksum".
tl::expected<util::Bytes, std::string> parse_phrase(std::string_view phrase);

// --- Registering names -------------------------------------------------------------

struct RegisterOptions {
  bool signing_key = true;
  bool encryption_key = true;
  std::optional<std::string> socket_addr_v4;
  std::optional<std::string> socket_addr_v6;
  // A profile commitment, 64 hex digits.
  std::optional<std::string> commitment;
  std::optional<std::uint64_t> paymail_fee_sats;
};

struct RegisteredName {
  std::string name;
  std::string hash;  // 64 lowercase hex digits
  std::optional<std::string> signing_key;     // "bn-svk1…", held by the wallet
  std::optional<std::string> encryption_key;  // "bn-enc1…", held by the wallet
  std::string txid;                           // the registration's transaction
};

// --- The chain -------------------------------------------------------------------

class FakeChain {
 public:
  FakeChain();
  ~FakeChain();
  FakeChain(const FakeChain&) = delete;
  FakeChain& operator=(const FakeChain&) = delete;

  // Mines every transaction in the mempool, in the order they came, into one
  // new block (an empty block when none waits) and returns its hash. Each
  // block is merge-mined into a new mainchain block, which becomes the best
  // mainchain block and reports the sidechain block among its inclusions.
  std::string mine_block();
  // When on, every accepted transaction is mined into a block of its own
  // right away.
  void set_auto_mine(bool on);
  bool auto_mine() const;

  std::uint32_t block_count() const;
  std::size_t mempool_size() const;
  // Coins in all unspent outputs.
  std::uint64_t wealth_sats() const;

  // Pays `sats` from the mainchain to a sidechain address (an unspent output
  // with a deposit outpoint, spendable at once). Returns the deposit's
  // mainchain transaction id.
  std::string deposit(std::string_view address, std::uint64_t sats);

  // Pays out the pending withdrawal bundle on the mainchain: one transaction
  // of the chain's own spends every unspent withdrawal output (each with a
  // regular input of that transaction) and waits in the mempool like any
  // other. Afterwards no bundle is pending. Returns its txid, or nullopt when
  // no withdrawal waits.
  std::optional<std::string> pay_out_withdrawals();

  // The name's record as "bitname_data" answers it, or nullopt when the name
  // is not registered (its registration not mined yet).
  std::optional<util::json::OrderedJson> name_record(std::string_view name) const;

  // Changes the record of a name the wallet holds (an unspent output of the
  // wallet carries it) and mines a block. `changes` maps fields to "Delete"
  // or {"Set": value}; fields left out are retained. Gives the transaction.
  tl::expected<std::string, NodeError> update_name(std::size_t wallet, std::string_view name,
                                                   const util::json::Json& changes);

  // Used by FakeNode: a new wallet without seed (with the peer list of its
  // node), and one node method run as that wallet.
  std::size_t add_wallet();
  NodeResult call(std::size_t wallet, std::string_view method, const util::json::Json& params);
  void add_peer(std::size_t wallet, std::string address, std::string status);
  void clear_peers(std::size_t wallet);
  // Used by FakeNode::register_names.
  tl::expected<std::vector<RegisteredName>, NodeError> register_names(std::size_t wallet,
                                                                      const std::vector<std::string>& names,
                                                                      const RegisterOptions& options);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// --- One wallet's node -----------------------------------------------------------

class FakeNode {
 public:
  // A node for a new wallet on `chain`, serving on a free loopback port.
  explicit FakeNode(std::shared_ptr<FakeChain> chain);
  // The same on a chain of its own.
  FakeNode();
  // The same on a given port (0: a free one). Aborts when it cannot serve.
  FakeNode(std::shared_ptr<FakeChain> chain, std::uint16_t port);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  FakeChain& chain() { return *chain_; }
  const std::shared_ptr<FakeChain>& shared_chain() const { return chain_; }

  // "http://127.0.0.1:PORT/"
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

  // Closes the port: calls fail as for a node that is not running. Requests
  // being delayed are answered at once.
  void stop();
  // Serves again on the same port. False when the port cannot be bound.
  bool start();
  bool running() const;
  // Serves again, keeping each connection open for further requests as a
  // real node does (a client then reuses it), or, by default, closing it
  // after one request. False when the port cannot be bound again.
  bool keep_connections_open(bool on);
  // Serves again with `workers` threads (16 by default), each holding one
  // connection at a time. False when the port cannot be bound again.
  bool set_workers(std::size_t workers);

  // Runs one node method as this node, without HTTP, injections or the call
  // log (for setting up a test).
  NodeResult call(std::string_view method, const util::json::Json& params = util::json::Json::array());

  // --- Wallet shortcuts (no HTTP, no call log) ---
  // Sets the seed from a fresh phrase and returns it; fails when a seed is set.
  tl::expected<std::string, NodeError> seed_new_phrase();
  tl::expected<void, NodeError> set_seed(std::string_view phrase);
  bool has_seed();
  tl::expected<std::string, NodeError> new_address();
  // Deposits `sats` to a new address of the wallet and returns the address.
  tl::expected<std::string, NodeError> fund(std::uint64_t sats);
  // Reserves and registers a name with fresh keys as asked, mining a block
  // after each step (which also mines whatever else waits in the mempool).
  tl::expected<RegisteredName, NodeError> register_name(std::string_view name,
                                                        const RegisterOptions& options = {});

  // Puts many registered names of this wallet on the chain at once, as for
  // a large directory: each gets fresh keys as asked and its own
  // registration transaction, all mined into one new block (with whatever
  // else waits in the mempool), and the wallet holds them all on one new
  // address. No reservation step; a name that is registered already, or
  // given twice, refuses the whole batch before anything changes.
  tl::expected<std::vector<RegisteredName>, NodeError> register_names(const std::vector<std::string>& names,
                                                                      const RegisterOptions& options = {});

  // The address of this wallet's output that holds `name`, as "list_utxos"
  // lists it; nothing when no output of the wallet holds it.
  std::optional<std::string> holder_address(std::string_view name);

  // Changes a name this wallet holds and mines it (FakeChain::update_name).
  tl::expected<std::string, NodeError> update_name(std::string_view name, const util::json::Json& changes);

  // --- Peers of this node ("list_peers", "connect_peer") ---
  void add_peer(std::string address, std::string status = "Connected");
  void clear_peers();

  // --- Injected failures ---
  // `method` names one node method; the empty text matches every method.
  // `times`: how many calls the injection answers (nullopt: all of them).
  // The earliest matching injection answers; the call is logged either way.
  void fail_method(std::string method, std::int64_t code, std::string message,
                   std::optional<std::size_t> times = std::nullopt);
  // Answer with this result (null included) instead of the real one.
  void answer_method(std::string method, util::json::OrderedJson result,
                     std::optional<std::size_t> times = std::nullopt);
  // Answer with this HTTP status and raw body instead of a JSON-RPC reply.
  void answer_http(std::string method, int status, std::string body,
                   std::optional<std::size_t> times = std::nullopt);
  // Close the connection right after reading the request, without a reply
  // (a node that restarts or crashes mid-call). The call is logged.
  void drop_connection(std::string method, std::optional<std::size_t> times = std::nullopt);
  // Wait this long before answering calls of `method` (empty: every method).
  // Changing or lifting the delay (0, or clear_injections) applies to calls
  // already waiting: a lifted delay answers them at once.
  void set_delay(std::chrono::milliseconds delay, std::string method = {});
  // Requests whose Authorization header is not exactly this value get HTTP
  // 401; nullopt accepts every request.
  void require_authorization(std::optional<std::string> header_value);
  void clear_injections();

  // --- Call log: the method of every JSON-RPC request received, in order ---
  std::vector<std::string> calls() const;
  std::size_t call_count(std::string_view method) const;
  void clear_calls();

 private:
  struct Injection {
    enum class Kind { Error, Result, Http, Drop } kind;
    std::string method;
    std::optional<std::size_t> remaining;
    NodeError error;
    util::json::OrderedJson result;
    int status = 200;
    std::string body;
  };
  bool serve(std::uint16_t port);
  void handle(const httplib::Request& request, httplib::Response& response);
  std::optional<Injection> take_injection(std::string_view method);
  void wait_delay(std::string_view method);

  std::shared_ptr<FakeChain> chain_;
  std::size_t wallet_ = 0;
  std::uint16_t port_ = 0;
  std::string url_;
  bool keep_alive_ = false;
  std::size_t workers_ = 16;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> calls_;
  std::vector<Injection> injections_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
  std::optional<std::string> authorization_;
};

}  // namespace vorn::testing
