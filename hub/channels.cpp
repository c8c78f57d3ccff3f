/*
 * Stores posts as files and keeps parsed listings in memory. put holds its channel's lock while it
 * trims and writes, then drops the cached listing; list serves from the cache while the folder's
 * time is unchanged and otherwise reads the files. listed_mutex_ guards the cache and its counters
 * but is not held while files are read, so stores_ tells list whether a store came in between.
 */
#include "hub/channels.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bitnames-rpc/types.hpp"
#include "hub/files.hpp"
#include "util/fs.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;
using core::channel::Post;

namespace {

constexpr std::size_t POST_ID_LENGTH = 32;

// The largest post file read back: a post reaches the hub in a request of
// at most 2 MiB.
constexpr std::uint64_t MAX_POST_FILE_BYTES = 4 * 1024 * 1024;

bool is_post_id_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The id becomes a file name, and hex digits alone leave no room for separators or dots.
bool is_post_id(std::string_view id) {
  return id.size() == POST_ID_LENGTH && std::all_of(id.begin(), id.end(), is_post_id_digit);
}

std::optional<Post> read_post(const fs::path& file) {
  const auto text = util::read_file(file, MAX_POST_FILE_BYTES);
  if (!text) return std::nullopt;
  auto post = Post::from_json_text(*text);
  if (!post) return std::nullopt;
  return std::move(*post);
}

// The folder's entries in the order the listing gives them; entries that
// cannot be read are passed over, and a folder that cannot be read has none.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

Channels::Channels(fs::path folder) : folder_(std::move(folder)) {}

fs::path Channels::channel_dir(std::string_view channel) const {
  return folder_ / bitnames::BitNameHash::of(channel).to_hex();
}

// Channels share 64 locks by hash: one channel always gets the same lock, and two channels that
// meet on one merely wait for each other.
std::mutex& Channels::lock_for(const fs::path& dir) {
  return locks_[std::hash<std::string>{}(dir.filename().string()) % locks_.size()];
}

void Channels::trim(const fs::path& dir) const {
  std::vector<std::pair<std::uint64_t, fs::path>> held;
  for (fs::path& file : entries(dir)) {
    if (const auto post = read_post(file)) held.emplace_back(post->at_ms, std::move(file));
  }
  if (held.size() < MAX_POSTS_PER_CHANNEL) return;
  std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Leaves room for the post about to be written: 500 held removes 1, 503 removes 4. Posts of
  // equal time keep the folder's listing order, so that order decides which of them goes first.
  const std::size_t excess = held.size() - (MAX_POSTS_PER_CHANNEL - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ignored;
    fs::remove(held[i].second, ignored);
  }
}

tl::expected<void, channels::ChannelError> Channels::put(const Post& post) {
  if (!is_post_id(post.id)) {
    return tl::unexpected(channels::ChannelError{channels::ChannelError::Message{"that is not a post id"}});
  }
  const fs::path dir = channel_dir(post.channel);
  if (auto made = util::create_folders(dir, HUB_FOLDER_MODE); !made) {
    return tl::unexpected(channels::ChannelError{channels::ChannelError::Io{made.error().code}});
  }
  std::error_code ec;

  // The check, the trim and the write are one step for the channel, so posts
  // stored at once never leave more than the cap nor trim twice.
  const std::lock_guard guard(lock_for(dir));
  const fs::path file = dir / (post.id + ".json");
  // Returns before the trim, so sending a held post again deletes nothing. symlink_status does not
  // follow links, so a link of that name counts as held even when its target is gone.
  if (fs::exists(fs::symlink_status(file, ec))) return {};
  trim(dir);
  auto written = util::write_atomic(file, post.to_json_text(), HUB_WRITE);
  // What the trim deleted, and what was written, the next listing reads.
  forget_listed(dir);
  if (!written) return tl::unexpected(channels::ChannelError{channels::ChannelError::Io{written.error().code}});
  return {};
}

std::vector<Post> Channels::read_all(const fs::path& dir) const {
  std::vector<Post> posts;
  for (const fs::path& file : entries(dir)) {
    if (file.extension() != ".json") continue;
    if (auto post = read_post(file)) posts.push_back(std::move(*post));
  }
  // Newest first, with the id breaking ties so that the order does not depend on how the folder
  // lists its files.
  std::sort(posts.begin(), posts.end(), [](const Post& a, const Post& b) {
    if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
    return a.id < b.id;
  });
  if (posts.size() > MAX_POSTS_PER_CHANNEL) posts.resize(MAX_POSTS_PER_CHANNEL);
  return posts;
}

void Channels::forget_listed(const fs::path& dir) {
  const std::lock_guard guard(listed_mutex_);
  // Counted even when nothing is cached for this channel, since a listing may be reading its files
  // right now.
  ++stores_;
  const auto it = listed_.find(dir.filename().string());
  if (it == listed_.end()) return;
  listed_bytes_ -= it->second->bytes;
  listed_.erase(it);
}

std::vector<Post> Channels::list(std::string_view channel, std::uint64_t limit) const {
  const fs::path dir = channel_dir(channel);
  const std::string key = dir.filename().string();
  std::error_code ec;
  // Taken before the files are read, so that a change made during the read shows as a different
  // time at the next listing. A folder that does not exist yet ends here with no posts.
  const auto changed = fs::last_write_time(dir, ec);
  if (ec) return {};
  std::shared_ptr<Listed> held;
  std::uint64_t stores = 0;
  {
    const std::lock_guard guard(listed_mutex_);
    stores = stores_;
    if (const auto it = listed_.find(key); it != listed_.end()) {
      if (it->second->changed == changed) {
        // The shared pointer keeps the posts alive after the mutex is released, even if another
        // thread drops the entry from the cache meanwhile.
        held = it->second;
        held->used = ++listings_;
      } else {
        listed_bytes_ -= it->second->bytes;
        listed_.erase(it);
      }
    }
  }
  if (!held) {
    auto fresh = std::make_shared<Listed>();
    fresh->changed = changed;
    fresh->posts = read_all(dir);
    for (const Post& post : fresh->posts) {
      fresh->bytes += sizeof(Post) + post.id.size() + post.channel.size() + post.author.size() + post.text.size() +
                      post.signature.size();
    }
    const std::lock_guard guard(listed_mutex_);
    fresh->used = ++listings_;
    // Kept only when no channel had a store since the count was read, when it fits the cache by
    // itself, and when no other thread has cached this channel first. Otherwise the posts still
    // answer this call.
    if (stores == stores_ && fresh->bytes <= CHANNEL_CACHE_BYTES && !listed_.contains(key)) {
      // Drops the entry with the lowest use count until the new one fits. listed_bytes_ must
      // change with every insertion and removal, or this bound drifts.
      while (listed_bytes_ + fresh->bytes > CHANNEL_CACHE_BYTES && !listed_.empty()) {
        auto oldest = listed_.begin();
        for (auto it = listed_.begin(); it != listed_.end(); ++it) {
          if (it->second->used < oldest->second->used) oldest = it;
        }
        listed_bytes_ -= oldest->second->bytes;
        listed_.erase(oldest);
      }
      listed_bytes_ += fresh->bytes;
      listed_.emplace(key, fresh);
    }
    held = std::move(fresh);
  }
  // The smallest of the three wins: with 120 posts held, a limit of 50 gives 50 and a limit of
  // 1000 gives 120.
  const std::size_t count = std::min<std::uint64_t>({held->posts.size(), limit, MAX_POSTS_PER_CHANNEL});
  return std::vector<Post>(held->posts.begin(), held->posts.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace vorn::hub
