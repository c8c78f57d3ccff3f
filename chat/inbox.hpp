#pragma once

// The channel between the transport's connection handlers and the one reader
// that takes the envelopes they received. It holds at most 64 arrivals; a
// handler with a new envelope waits for room. Each arrival carries a reply
// slot: the reader answers "ok" once it has kept the envelope, or "busy", and
// the handler passes that answer on to the sending device. A slot dropped
// unanswered counts as "busy", so the sender falls back to a mailbox and
// nothing answered "ok" is lost.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chat/p2p/endpoint.hpp"
#include "core/chat/envelope.hpp"

namespace vorn::chat {

inline constexpr std::size_t INBOX_CAPACITY = 64;

// One envelope that arrived directly.
struct Incoming {
  // The sending device's endpoint id (64 lowercase hex digits), as it proved
  // it in the connection handshake; never anything the envelope says.
  std::string endpoint_id;
  core::chat::Envelope envelope;
};

// ok: kept; busy: not now, the sender keeps it; payment_required: refused
// by the receiver's price for strangers, the sender may pay to reach them;
// no_session: no key here opens it, the sender may seal it anew against the
// published prekey.
enum class Answer { ok, busy, payment_required, no_session };

namespace detail {
struct Slot;
struct Channel;
}  // namespace detail

// The reader's answer to one arrival. The first answer counts; dropping the
// slot unanswered answers "busy". An answer after the handler stopped
// waiting changes nothing.
class Reply {
 public:
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok() { answer(Answer::ok); }
  void busy() { answer(Answer::busy); }
  void answer(Answer answer);

 private:
  friend class ReplyWait;
  explicit Reply(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot> slot_;
};

struct Arrival {
  Incoming incoming;
  Reply reply;
};

// The handler's end of a reply slot.
class ReplyWait {
 public:
  // A new slot: the Reply travels with the arrival, the ReplyWait stays.
  static std::pair<Reply, ReplyWait> make();

  // The answer, waiting until `deadline` for it; "busy" when the deadline
  // passes first or `abandon` says the wait is pointless (it is asked a few
  // times a second).
  Answer wait(p2p::Deadline deadline, const std::function<bool()>& abandon) const;

 private:
  explicit ReplyWait(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot> slot_;
};

// The sending side of the channel, held by the accept task and each handler.
// Copies count: the reading side sees the end once every copy is gone.
class InboxSender {
 public:
  InboxSender(const InboxSender& other);
  InboxSender& operator=(const InboxSender&) = delete;
  InboxSender(InboxSender&& other) noexcept = default;
  InboxSender& operator=(InboxSender&&) = delete;
  ~InboxSender();

  enum class Put { placed, reader_gone, gave_up };
  // Places the arrival, waiting for room until `deadline` or until `abandon`
  // says to stop (asked a few times a second). An arrival not placed is
  // dropped here, which answers its slot "busy".
  Put put(Arrival arrival, p2p::Deadline deadline, const std::function<bool()>& abandon);

 private:
  friend class Inbox;
  explicit InboxSender(std::shared_ptr<detail::Channel> channel);
  std::shared_ptr<detail::Channel> channel_;
};

// The reading side. Dropping it refuses every later put ("busy") and answers
// the arrivals still queued "busy".
class Inbox {
 public:
  // A new channel and the first copy of its sending side.
  static std::pair<Inbox, InboxSender> make();

  Inbox(Inbox&&) noexcept = default;
  Inbox& operator=(Inbox&&) noexcept;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox();

  // The next arrival in the order the handlers placed them. None once the
  // channel has ended (every sender gone, nothing queued) or when the
  // deadline passes first; ended() tells the two apart.
  std::optional<Arrival> next(p2p::Deadline deadline = p2p::NO_DEADLINE);
  bool ended() const;
  // How many arrivals wait to be taken.
  std::size_t queued() const;

 private:
  explicit Inbox(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  void close();
  std::shared_ptr<detail::Channel> channel_;
};

}  // namespace vorn::chat
