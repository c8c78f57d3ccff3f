/*
 * Carries received envelopes from many senders to one reader, and each answer back, through two
 * kinds of shared state: a bounded queue in Channel and a one-answer Slot per arrival. The Reply
 * half of a slot goes through the queue with its envelope, while the ReplyWait half blocks until
 * the reader answers. Destroying an unanswered Reply answers busy, and that covers refused puts as
 * well as arrivals still queued when the reader closes.
 */
#include "chat/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vorn::chat {

namespace detail {

// How often a waiting handler asks whether to give up: its connection may
// end while it waits, and nobody would be left to hear the answer.
constexpr auto ABANDON_POLL = std::chrono::milliseconds(50);

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
};

struct Channel {
  mutable std::mutex mu;
  // Arrivals, room and the end all wake this one.
  std::condition_variable cv;
  std::deque<Arrival> queue;
  std::size_t senders = 0;
  bool reader_gone = false;
};

// Waits on `cv` until `done`, the deadline, or `abandon` says to stop.
// Gives whether `done` holds.
template <typename Lock, typename Done>
bool wait_or_abandon(std::condition_variable& cv, Lock& lock, p2p::Deadline deadline,
                     const std::function<bool()>& abandon, Done done) {
  // Testing `done` before the deadline lets an answer that is already there win even when the
  // deadline has passed. `abandon` runs with `lock` held, so it must not touch the same slot or
  // channel.
  while (!done()) {
    const auto now = p2p::Clock::now();
    if (now >= deadline) return false;
    if (abandon && abandon()) return false;
    cv.wait_until(lock, std::min(deadline, now + ABANDON_POLL));
  }
  return true;
}

}  // namespace detail

// ---- Reply ------------------------------------------------------------------

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The old slot is answered before it is let go, or its waiter would block until the deadline.
    if (slot_) answer(Answer::busy);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Reply::~Reply() {
  if (slot_) answer(Answer::busy);
}

void Reply::answer(Answer answer) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    // A set answer stays, so the destructor's busy after ok() changes nothing.
    if (slot_->answer) return;
    slot_->answer = answer;
  }
  slot_->cv.notify_all();
}

std::pair<Reply, ReplyWait> ReplyWait::make() {
  auto slot = std::make_shared<detail::Slot>();
  return {Reply(slot), ReplyWait(slot)};
}

Answer ReplyWait::wait(p2p::Deadline deadline, const std::function<bool()>& abandon) const {
  std::unique_lock lock(slot_->mu);
  if (!detail::wait_or_abandon(slot_->cv, lock, deadline, abandon, [&] { return slot_->answer.has_value(); })) {
    return Answer::busy;
  }
  return *slot_->answer;
}

// ---- InboxSender --------------------------------------------------------------

InboxSender::InboxSender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mu);
  ++channel_->senders;
}

InboxSender::InboxSender(const InboxSender& other) : InboxSender(other.channel_) {}

InboxSender::~InboxSender() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mu);
    last = --channel_->senders == 0;
  }
  if (last) channel_->cv.notify_all();
}

InboxSender::Put InboxSender::put(Arrival arrival, p2p::Deadline deadline, const std::function<bool()>& abandon) {
  auto& ch = *channel_;
  std::unique_lock lock(ch.mu);
  const bool room = detail::wait_or_abandon(ch.cv, lock, deadline, abandon, [&] {
    return ch.reader_gone || ch.queue.size() < INBOX_CAPACITY;
  });
  // The predicate is also true when the reader has gone, so this test must come before the push;
  // otherwise the arrival would sit in a queue nobody reads.
  if (ch.reader_gone) return Put::reader_gone;
  if (!room) return Put::gave_up;
  ch.queue.push_back(std::move(arrival));
  lock.unlock();
  // Handlers waiting for room and the reader share this condition variable, so notify_one could
  // wake another handler and leave the reader asleep.
  ch.cv.notify_all();
  return Put::placed;
}

// ---- Inbox ----------------------------------------------------------------------

std::pair<Inbox, InboxSender> Inbox::make() {
  auto channel = std::make_shared<detail::Channel>();
  InboxSender sender(channel);
  // The sender was counted in its constructor; moving it keeps the count at 1, as the emptied
  // local's destructor returns early.
  return {Inbox(std::move(channel)), std::move(sender)};
}

Inbox& Inbox::operator=(Inbox&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Inbox::~Inbox() { close(); }

void Inbox::close() {
  if (!channel_) return;
  std::deque<Arrival> dropped;
  {
    std::lock_guard lock(channel_->mu);
    channel_->reader_gone = true;
    dropped.swap(channel_->queue);
  }
  channel_->cv.notify_all();
  // `dropped` goes here, outside the lock, answering every slot "busy".
}

std::optional<Arrival> Inbox::next(p2p::Deadline deadline) {
  auto& ch = *channel_;
  std::unique_lock lock(ch.mu);
  const auto ready = [&] { return !ch.queue.empty() || ch.senders == 0; };
  if (deadline == p2p::NO_DEADLINE) {
    ch.cv.wait(lock, ready);
  } else {
    ch.cv.wait_until(lock, deadline, ready);
  }
  // The queue, not the wait's result, decides: arrivals left when the last sender goes are still
  // handed out before nullopt.
  if (ch.queue.empty()) return std::nullopt;
  Arrival out = std::move(ch.queue.front());
  ch.queue.pop_front();
  lock.unlock();
  ch.cv.notify_all();
  return out;
}

bool Inbox::ended() const {
  std::lock_guard lock(channel_->mu);
  return channel_->queue.empty() && channel_->senders == 0;
}

std::size_t Inbox::queued() const {
  std::lock_guard lock(channel_->mu);
  return channel_->queue.size();
}

}  // namespace vorn::chat
