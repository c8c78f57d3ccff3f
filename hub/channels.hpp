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
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/channel/channel.hpp"
#include "hub/files.hpp"
#include "hub/limits.hpp"

namespace vorn::hub {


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
  // A channel's posts are read from its files once and kept, parsed, until a
  // post to it is stored or its folder changes (CHANNEL_CACHE_BYTES in all;
  // the least recently listed channels go first).
  std::vector<core::channel::Post> list(std::string_view channel, std::uint64_t limit) const;

 private:
  // Deletes the oldest posts of the folder until 499 are left, when it holds
  // 500 or more. Every file counts that holds a post, whatever its name.
  void trim(const std::filesystem::path& dir) const;
  std::mutex& lock_for(const std::filesystem::path& dir);

  struct Listed {
    std::vector<core::channel::Post> posts;  // in the order of a listing
    std::size_t bytes = 0;                   // of their texts and fields
    std::uint64_t used = 0;                  // when last listed, by the cache's own count
    // The folder's time of change when it was read: files added, removed or
    // renamed into place since then make the listing read it again.
    std::filesystem::file_time_type changed{};
  };
  // The channel's posts read from its folder, in the order of a listing.
  std::vector<core::channel::Post> read_all(const std::filesystem::path& dir) const;
  void forget_listed(const std::filesystem::path& dir);

  std::filesystem::path folder_;
  std::array<std::mutex, 64> locks_;
  mutable std::mutex listed_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<Listed>> listed_;  // by channel folder name
  mutable std::size_t listed_bytes_ = 0;
  mutable std::uint64_t listings_ = 0;
  // Bumped by every store, so that a listing read meanwhile is not kept.
  std::uint64_t stores_ = 0;  // guarded by listed_mutex_
};

}  // namespace vorn::hub
