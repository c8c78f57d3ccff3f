/*
 * Puts a channel failure into the one sentence a user sees, and compares node failures. Failures
 * of the channel itself are worded from their fields, while profile, hub and node failures answer
 * with their inner error's text. A new alternative of the variant needs its own branch in the
 * visit, or the code does not compile.
 */
#include "core/channel/error.hpp"

#include <fmt/format.h>

#include "core/channel/channel.hpp"
#include "util/overloaded.hpp"

namespace vorn::core::channel {

bool ChannelError::Node::operator==(const Node& other) const {
  // Both halves are needed: two errors of one kind may carry different texts.
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

std::string ChannelError::display() const {
  return std::visit(
      util::Overloaded{
          [](const Message& e) { return e.text; },
          [](const NotAChannel& e) {
            return fmt::format("`{}` is not a channel: its BitName publishes no channel description", e.name);
          },
          [](const MayNotPost& e) { return fmt::format("`{}` may not post to {}", e.author, e.channel); },
          [](const NotAMember& e) {
            return fmt::format("`{}` is not a member of {}, so there is no key for them", e.member, e.channel);
          },
          [](const TooLong& e) {
            return fmt::format("that post is too long ({} bytes; the limit is {})", e.length, e.limit);
          },
          [](const Profile& e) { return e.error.display(); },
          [](const Hub& e) { return e.error.display(); },
          [](const Node& e) { return e.error.display(); },
      },
      value);
}

}  // namespace vorn::core::channel
