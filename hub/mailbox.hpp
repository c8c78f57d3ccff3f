#pragma once

// The hub's mailboxes: envelopes held for names whose owners are away. One
// folder per recipient under the hub's mailbox folder, named by the
// recipient's mailbox key, and one JSON file per envelope, named by its id.
// Only files ending exactly in ".json" are envelopes; every other file is
// left alone.
//
// Every request that reaches the store has passed mailbox::authorize, which
// has the node check the request's signature: the hub holds no keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/hub/records.hpp"
#include "hub/limits.hpp"

namespace vorn::hub {

// Why a mailbox operation failed; display() is the text the client gets.
struct MailError {
  // A refusal in words, shown as it is.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "{name}'s mailbox here is full ({count} envelopes); try again once they collect"
  struct Full {
    std::string name;
    std::uint64_t count = 0;
    bool operator==(const Full&) const = default;
  };
  // "cannot store it: {the system's reason}"
  struct Io {
    std::error_code code;
    bool operator==(const Io&) const = default;
  };

  std::variant<Message, Full, Io> value;

  std::string display() const;

  bool operator==(const MailError&) const = default;
};

class Mailboxes {
 public:
  // `root` is the hub's mailbox folder. Envelopes are kept `retention_days`
  // after they were stored; 0, or a span too long to count in milliseconds,
  // keeps them until they are collected.
  Mailboxes(std::filesystem::path root, std::uint64_t retention_days);

  Mailboxes(const Mailboxes&) = delete;
  Mailboxes& operator=(const Mailboxes&) = delete;

  // The name's mailbox folder: the root and the name's mailbox key as 64
  // lowercase hex digits. A "hash:" text that reads as no hash is keyed as
  // the name it spells. Names are taken exactly as given. Touches nothing.
  std::filesystem::path box_dir(std::string_view name) const;

  // Stores an envelope for `to` and gives its id. The same envelope stored
  // again gives the same id and changes nothing, even in a full mailbox; so
  // does one from the same sender with the same armored text and attachment
  // under another sent time (a replayed deposit), which gives the held
  // envelope's id. A mailbox holding MAX_ENVELOPES_PER_NAME live envelopes
  // (expired ones are deleted first) is Full.
  tl::expected<std::string, MailError> put(std::string_view to, std::string_view from, std::string_view armored,
                                           std::uint64_t sent_at_ms, std::optional<std::string_view> attachment,
                                           std::uint64_t now_ms);

  // The live envelopes waiting for the name, oldest first (then by id), as
  // many as fit in MAX_FETCH_BYTES of JSON and at least one. Expired
  // envelopes are deleted, unreadable files deleted with a warning. A name
  // without mail gives nothing, and no folder is made.
  std::vector<core::hub::Waiting> list(std::string_view name, std::uint64_t now_ms);

  // The live envelopes waiting for the name, in the order of list(), each
  // read from its file as `take` asks for it, until it says no more.
  void visit(std::string_view name, std::uint64_t now_ms, const std::function<bool(core::hub::Waiting&&)>& take);

  // The length of the JSON list of the envelopes waiting for the name, of
  // as many as fit in `max_bytes` and at least one, from the index alone.
  std::size_t listing_bytes(std::string_view name, std::uint64_t now_ms, std::size_t max_bytes);

  // Deletes the named envelopes and counts the files deleted. Only ids of
  // exactly 32 hex digits name a file; any other is skipped. With the hub's
  // clock, each envelope deleted is remembered for ACK_MEMORY_MS: deposited
  // again meanwhile, it is answered with its id and not stored.
  std::uint64_t remove(std::string_view name, std::span<const std::string> ids,
                       std::optional<std::uint64_t> now_ms = std::nullopt);

 private:
  struct Box;
  // Whether an envelope stored at `stored_at_ms` is still kept at `now_ms`.
  bool live(std::uint64_t stored_at_ms, std::uint64_t now_ms) const;
  // The index of the mailbox in `folder`, read from its files on first use.
  std::shared_ptr<Box> box(const std::filesystem::path& folder);
  // Loads the box's index when it has none; the caller holds its lock.
  void load(Box& box, const std::filesystem::path& folder, std::uint64_t now_ms);
  // Brings the index in line with the folder: files it does not know are
  // read (kept when live, deleted when expired or unreadable) and ids whose
  // file has gone are dropped. The caller holds its lock.
  void reconcile(Box& box, const std::filesystem::path& folder, std::uint64_t now_ms);
  // Deletes the expired envelopes the index holds; the caller holds its lock.
  void sweep(Box& box, const std::filesystem::path& folder, std::uint64_t now_ms);
  // The ids (with their times) of the live envelopes, oldest first; with
  // `bytes`, only as many as fit in `max_bytes` of a JSON list (at least
  // one), whose length it gives.
  std::vector<std::pair<std::uint64_t, std::string>> waiting(std::string_view name, std::uint64_t now_ms,
                                                            std::size_t* bytes, std::size_t max_bytes);
  bool acknowledged(const std::filesystem::path& folder, const std::string& content, std::uint64_t now_ms);
  void remember_ack(const std::filesystem::path& folder, const std::string& content, std::uint64_t now_ms);

  std::filesystem::path root_;
  std::optional<std::uint64_t> retention_ms_;  // none: kept until collected
  // Each mailbox's index of ids, sender-and-content keys and times, kept
  // beside its files so that a deposit, and a refusal, cost the same in a
  // full mailbox as in an empty one. An index is built from the files the
  // first time its mailbox is used; at most MAX_INDEXED boxes stay indexed
  // (an unused one is dropped and built again when needed).
  static constexpr std::size_t MAX_INDEXED = 1024;
  std::mutex boxes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Box>> boxes_;
  // Acknowledged envelopes (mailbox key and content key) and until when
  // they are remembered, in the order they were acknowledged.
  std::mutex acks_mutex_;
  std::unordered_map<std::string, std::uint64_t> acked_;
  std::deque<std::pair<std::uint64_t, std::string>> acked_order_;
};

namespace mailbox {

// Checks that `signature` is `name`'s signature over `message`, made at
// `at_ms`, by the hub's clock `now_ms`: the time must lie within
// CLOCK_WINDOW_MS, the signature must read, and the node must know the name,
// its current signing key and accept the signature under it. Every failure
// is a MailError::Message. Holds nothing while the node answers.
tl::expected<void, MailError> authorize(const bitnames::RpcClient& node, std::string_view name,
                                        std::string_view message, std::string_view signature, std::uint64_t at_ms,
                                        std::uint64_t now_ms);

}  // namespace mailbox

}  // namespace vorn::hub
