#pragma once

// The hub's channel post store: one folder per channel under the hub's
// channels folder, named by the BitNameHash of the channel text exactly as
// given, and one JSON file per post, named by its id. A channel keeps its 500
// newest posts. Every check that makes a post acceptable is the caller's;
// the store checks only that the id can name a file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/channel/channel.hpp"
#include "hub/files.hpp"

namespace vorn::hub {

// The most posts a channel keeps, and a listing gives.
inline constexpr std::size_t MAX_POSTS_PER_CHANNEL = 500;

namespace channels {

// Why a post was not stored.
using ChannelError = StoreError;

}  // namespace channels

class Channels {
 public:
  // `folder` is the hub's channels folder.
  explicit Channels(std::filesystem::path folder);

  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The channel's folder. Touches nothing.
  std::filesystem::path channel_dir(std::string_view channel) const;

  // Stores a post in its channel's folder. The id must be 32 hex digits
  // ("that is not a post id", before anything is touched). A post already
  // held stays as first stored. Before a new post is written, a channel
  // holding MAX_POSTS_PER_CHANNEL or more is cut to its newest 499. Posts to
  // one channel are stored one at a time.
  tl::expected<void, channels::ChannelError> put(const core::channel::Post& post);

  // The channel's newest posts (by at_ms, then id ascending), at most
  // min(limit, MAX_POSTS_PER_CHANNEL). Unreadable files are skipped and left.
  std::vector<core::channel::Post> list(std::string_view channel, std::uint64_t limit) const;

 private:
  // Deletes the oldest posts of the folder until 499 are left, when it holds
  // 500 or more. Every file counts that holds a post, whatever its name.
  void trim(const std::filesystem::path& dir) const;
  std::mutex& lock_for(const std::filesystem::path& dir);

  std::filesystem::path folder_;
  std::array<std::mutex, 64> locks_;
};

}  // namespace vorn::hub
