#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "bitnames-rpc/error.hpp"
#include "core/channel/channel.hpp"
#include "core/hub/error.hpp"
#include "core/profile/error.hpp"

namespace vorn::core::channel {

// The failure of every channel operation; display() is the whole
// user-facing message.
struct ChannelError {
  // A complete sentence, shown unchanged.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "`{name}` is not a channel: its BitName publishes no channel description"
  struct NotAChannel {
    std::string name;
    bool operator==(const NotAChannel&) const = default;
  };
  // "`{author}` may not post to {channel}"
  struct MayNotPost {
    std::string channel;
    std::string author;
    bool operator==(const MayNotPost&) const = default;
  };
  // "`{member}` is not a member of {channel}, so there is no key for them"
  struct NotAMember {
    std::string channel;
    std::string member;
    bool operator==(const NotAMember&) const = default;
  };
  // "that post is too long ({length} bytes; the limit is {limit})": 4096,
  // or for a group post the most whose sealed form a hub still stores.
  struct TooLong {
    std::uint64_t length = 0;
    std::uint64_t limit = MAX_POST_TEXT_BYTES;
    bool operator==(const TooLong&) const = default;
  };
  // A profile failure; shows its own text.
  struct Profile {
    profile::ProfileError error;
    bool operator==(const Profile&) const = default;
  };
  // A hub failure; shows its own text.
  struct Hub {
    hub::HubError error;
    bool operator==(const Hub&) const = default;
  };
  // A node client failure; shows its own text.
  struct Node {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Node& other) const;
  };

  std::variant<Message, NotAChannel, MayNotPost, NotAMember, TooLong, Profile, Hub, Node> value;

  std::string display() const;

  bool operator==(const ChannelError&) const = default;
};

}  // namespace vorn::core::channel
