#include "app/commands/channels.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/profiles.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/url.hpp"
#include "core/channel/group.hpp"
#include "core/channel/posts.hpp"
#include "core/hub/client.hpp"
#include "core/notepad/name.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace {

namespace channel = core::channel;
namespace profile = core::profile;
using core::hub::Hub;
using core::hub::HubError;
using util::json::Json;
using util::json::OrderedJson;

constexpr std::string_view CHANNELS_LOG_TARGET = "vorn_lib::commands::channels";

constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find the channel.";
constexpr std::string_view NO_HUB =
    "There is no hub to publish it to. Add one under Settings → Chat hubs, or list one on the channel.";
constexpr std::string_view NO_KEY = "you don't have the key for this group";

constexpr std::string_view POST = "vorn_channel_post";
constexpr std::string_view POSTS = "vorn_channel_posts";
constexpr std::uint64_t POSTS_PER_HUB = 100;

CommandError failed(const channel::ChannelError& error) { return to_command_error(error); }

// Outside text as it goes into a log line: no line breaks, no password.
std::string logged(std::string_view text) { return util::replace_control_chars(bitnames::redact_url_text(text)); }

// The clients of a channel's hubs. A hub the user configured is contacted as
// the user chose it; one that only the channel's declaration lists comes
// from the owner's data and keeps to the rule for addresses contacted on
// others' behalf (private ones only when the user allows them).
class HubMaker {
 public:
  // `max_reply_bytes`: the bound of every reply of the hubs it makes.
  HubMaker(const settings::ChatSettings& chat, bool allow_private,
           std::uint64_t max_reply_bytes = bitnames::DEFAULT_MAX_BODY_BYTES)
      : own_(chat.hubs), allow_private_(allow_private), max_reply_bytes_(max_reply_bytes) {}

  tl::expected<Hub, HubError> operator()(const std::string& address) const {
    if (std::find(own_.begin(), own_.end(), address) != own_.end()) return Hub::create(address, max_reply_bytes_);
    return Hub::for_others(address, allow_private_, max_reply_bytes_);
  }

 private:
  std::vector<std::string> own_;
  bool allow_private_;
  std::uint64_t max_reply_bytes_;
};

// One hub's answer to a post: null means the hub took it; anything else is
// a failure like a reply of the wrong shape.
tl::expected<void, HubError> delivered(const Hub& hub, const Json& params) {
  auto result = hub.call<Json>(POST, params);
  if (!result) return tl::make_unexpected(std::move(result.error()));
  if (result->is_null()) return {};
  return tl::make_unexpected(Hub::failed(
      hub.url(), bitnames::Error{bitnames::Error::Other{fmt::format(
                     "`{}` returned an unexpected shape: invalid type: {}, expected unit", POST,
                     util::json::type_description(*result))}}));
}

// ---- declaring -----------------------------------------------------------------

// The group key of a declaration and the keys it carries from earlier
// epochs, for the recipients it is declared with. The key of the
// declaration published now is kept while nobody who holds it is left out,
// so every post stays readable; when someone is left out, a new key is made
// for the next epoch and the earlier ones (the one published now among
// them) travel sealed under it, so those who remain read the history and
// those left out read nothing written afterwards. The key of a group that
// is not published yet, or was no group, is new.
tl::expected<void, channel::ChannelError> seal_group(const bitnames::RpcClient& node, const std::string& owner,
                                                      const std::optional<channel::Channel>& published,
                                                      const std::vector<std::string>& recipients,
                                                      channel::Channel& declared) {
  const bool was_group = published && published->kind == channel::Kind::Group;
  const std::uint64_t epoch = std::max(declared.epoch, was_group ? published->epoch : 0);
  // The owner holds a copy of every key the owner sealed. A node that fails
  // fails the declaration; a key the owner can't open (none, or damaged)
  // can't be carried, and a new one is made.
  std::optional<channel::GroupKey> current;
  if (was_group && !published->keys.empty()) {
    auto opened = channel::open_group_key(node, *published, owner);
    if (!opened && std::holds_alternative<channel::ChannelError::Node>(opened.error().value)) {
      return tl::unexpected(std::move(opened.error()));
    }
    if (opened) current.emplace(std::move(*opened));
  }
  if (!current) {
    auto sealed = channel::seal_group_key(node, recipients);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    declared.keys = std::move(sealed->keys);
    declared.earlier_keys.clear();
    declared.epoch = epoch + 1;
    return {};
  }
  // Earlier keys that don't open can't be carried either.
  auto earlier = channel::open_earlier_keys(current->view(), *published);
  if (!earlier) earlier.emplace();

  const bool left_out = std::any_of(published->keys.begin(), published->keys.end(), [&](const auto& entry) {
    return std::find(recipients.begin(), recipients.end(), entry.first) == recipients.end();
  });
  if (!left_out) {
    // Sealed again to everyone, so a recipient added now, or one whose
    // encryption key changed, gets a copy that opens.
    auto keys = channel::seal_key_to(node, current->view(), recipients);
    if (!keys) return tl::unexpected(std::move(keys.error()));
    declared.keys = std::move(*keys);
    auto carried = channel::seal_earlier_keys(current->view(), *earlier);
    if (!carried) return tl::unexpected(std::move(carried.error()));
    declared.earlier_keys = std::move(*carried);
    declared.epoch = published->epoch;
    return {};
  }

  auto sealed = channel::seal_group_key(node, recipients);
  if (!sealed) return tl::unexpected(std::move(sealed.error()));
  earlier->insert(earlier->begin(), channel::EpochKey{published->epoch, std::move(*current)});
  auto carried = channel::seal_earlier_keys(sealed->key.view(), *earlier);
  if (!carried) return tl::unexpected(std::move(carried.error()));
  declared.keys = std::move(sealed->keys);
  declared.earlier_keys = std::move(*carried);
  declared.epoch = epoch + 1;
  return {};
}

// The node and the resolver are asked without the state's lock; the write
// lock is taken afterwards, once to remember the name and once to store the
// job.
CommandResult<OrderedJson> channel_declare(AppState& state, const std::string& name, channel::Channel declared) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto profiles = state.profile_settings();
  // Republished as committed, only "channel" changed.
  auto current = committed_document(**client, name, profiles.resolve_options());
  if (!current) return tl::make_unexpected(std::move(current.error()));

  declared.name = name;
  if (declared.hubs.empty()) declared.hubs = state.chat_settings().own_hubs();
  if (declared.kind == channel::Kind::Group) {
    std::vector<std::string> recipients = declared.members;
    if (std::find(recipients.begin(), recipients.end(), name) == recipients.end()) recipients.push_back(name);
    if (auto sealed = seal_group(**client, name, channel::of(name, *current), recipients, declared); !sealed) {
      return tl::make_unexpected(failed(sealed.error()));
    }
    declared.members = std::move(recipients);
    // The group keys themselves went out of scope, wiped.
  }
  const Json document = channel::with_channel(*current, declared);

  const auto& resolver = profiles.resolver_url;
  if (!resolver || util::is_blank(*resolver)) {
    return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_RESOLVER)));
  }
  auto job = publish_document(state, **client, name, document,
                              profile::Hosting{profile::Hosting::Resolver{*resolver}});
  if (!job) return tl::make_unexpected(std::move(job.error()));
  return job->to_json();
}

// ---- following -------------------------------------------------------------------

// Only a name is followed: a blank one, or one with control characters,
// is refused by the name rules.
CommandResult<std::vector<std::string>> channel_follow(AppState& state, const std::string& name) {
  if (auto cleaned = core::notepad::clean_name(name); !cleaned) {
    return tl::make_unexpected(to_command_error(cleaned.error()));
  }
  return state.follow(name, true);
}

CommandResult<std::vector<std::string>> channel_unfollow(AppState& state, const std::string& name) {
  return state.follow(name, false);
}

CommandResult<std::vector<std::string>> channels_followed(AppState& state) { return state.followed(); }

// ---- opening -------------------------------------------------------------------

CommandResult<OrderedJson> channel_open(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto declared = channel::resolve(**client, name, state.profile_settings().resolve_options());
  if (!declared) return tl::make_unexpected(failed(declared.error()));

  std::vector<std::string> can_post;
  for (std::string& own : state.own_names()) {
    if (declared->allows(own)) can_post.push_back(std::move(own));
  }
  const auto follows = state.followed();
  const bool followed = std::find(follows.begin(), follows.end(), declared->name) != follows.end();

  OrderedJson view = declared->to_json();
  view["can_post"] = std::move(can_post);
  view["followed"] = followed;
  return view;
}

// ---- posting ---------------------------------------------------------------------

CommandResult<OrderedJson> channel_post(AppState& state, const std::string& name, const std::string& author,
                                        const std::string& text) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto profiles = state.profile_settings();
  auto declared = channel::resolve(**client, name, profiles.resolve_options());
  if (!declared) return tl::make_unexpected(failed(declared.error()));

  std::optional<channel::GroupKey> key;
  if (declared->kind == channel::Kind::Group) {
    auto opened = channel::open_group_key(**client, *declared, author);
    if (!opened) return tl::make_unexpected(failed(opened.error()));
    key.emplace(std::move(*opened));
  }
  const std::uint64_t at_ms = now_ms();
  auto post = channel::compose(**client, *declared, author, text,
                               key ? std::optional<util::ByteView>(key->view()) : std::nullopt, at_ms);
  key.reset();
  if (!post) return tl::make_unexpected(failed(post.error()));

  const auto chat = state.chat_settings();
  const std::vector<std::string> hubs = chat.hubs_for(declared->hubs);
  if (hubs.empty()) return tl::make_unexpected(CommandError(ErrorKind::config, std::string(NO_HUB)));

  const HubMaker make_hub(chat, profiles.allow_private);
  const Json params = Json::array({Json(post->to_json())});
  std::size_t taken = 0;
  std::vector<std::string> reasons;
  for (const std::string& address : hubs) {
    const auto hub = make_hub(address);
    if (!hub) continue;  // not a usable address: nothing to report
    auto sent = delivered(*hub, params);
    if (sent) {
      ++taken;
    } else {
      reasons.push_back(fmt::format("{}: {}", address, sent.error().display()));
    }
  }
  if (taken == 0) {
    return tl::make_unexpected(CommandError(
        ErrorKind::unreachable, fmt::format("No hub took the post. {}", reasons.empty() ? "" : reasons.front())));
  }

  remember_own(state, author);
  return channel::Read{.post = std::move(*post), .trust = core::chat::Trust::verified()}.to_json();
}

// ---- reading ---------------------------------------------------------------------

// The reads of one command, gathered hub after hub. Each id is judged at its
// first copy; a later copy is judged only while the kept read of its id is
// unverified, and takes its place when it verifies, so a hub cannot hide a
// genuine post behind a forged copy of its id.
class Reading {
 public:
  Reading(const bitnames::RpcClient& node, const channel::Channel& declared,
          const std::vector<channel::EpochKey>& keys)
      : node_(node), declared_(declared), keys_(keys) {}

  void add(const channel::Post& post) {
    const auto seen = seen_.find(post.id);
    if (seen == seen_.end()) {
      // Seen before it is checked: a copy after a failed check is dropped too.
      auto& slot = seen_[post.id];
      auto read = judge(post);
      if (!read) return;
      slot = reads_.size();
      reads_.push_back(std::move(*read));
      return;
    }
    if (!seen->second || reads_[*seen->second].trust.is_verified()) return;
    auto read = judge(post);
    if (read && read->trust.is_verified()) reads_[*seen->second] = std::move(*read);
  }

  // Newest first; equal times keep the order they came in.
  std::vector<channel::Read> take() {
    std::stable_sort(reads_.begin(), reads_.end(),
                     [](const channel::Read& a, const channel::Read& b) { return a.post.at_ms > b.post.at_ms; });
    return std::move(reads_);
  }

 private:
  // The verdict on one post, group posts opened; none when the node failed.
  std::optional<channel::Read> judge(const channel::Post& post) const {
    auto read = channel::verify(node_, declared_, post);
    if (!read) {
      VORN_LOG_DEBUG(CHANNELS_LOG_TARGET, "cannot check a post err={}", read.error().display());
      return std::nullopt;
    }
    if (declared_.kind == channel::Kind::Group) {
      // Each post opens with the key of its epoch.
      auto opened = channel::open_text_with(keys_, read->post.text);
      if (opened) {
        read->post.text = std::move(*opened);
      } else {
        read->post.text.clear();
        read->trust = core::chat::Trust::unverified(std::string(NO_KEY));
      }
    }
    return std::move(*read);
  }

  const bitnames::RpcClient& node_;
  const channel::Channel& declared_;
  const std::vector<channel::EpochKey>& keys_;  // none: no key of this group
  // Each id seen, with the place of its read; none when its check failed.
  std::map<std::string, std::optional<std::size_t>> seen_;
  std::vector<channel::Read> reads_;
};

CommandResult<OrderedJson> channel_posts(AppState& state, const std::string& name) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const auto profiles = state.profile_settings();
  auto declared = channel::resolve(**client, name, profiles.resolve_options());
  if (!declared) return tl::make_unexpected(failed(declared.error()));
  const auto chat = state.chat_settings();
  const std::vector<std::string> hubs = chat.hubs_for(declared->hubs);

  std::vector<channel::EpochKey> keys;
  if (declared->kind == channel::Kind::Group) {
    for (const std::string& own : state.own_names()) {
      if (auto opened = channel::open_group_keys(**client, *declared, own)) {
        keys = std::move(*opened);
        break;
      }
    }
  }

  Reading reading(**client, *declared, keys);
  // An answer larger than the hundred posts asked for can hold is refused
  // as it comes in, before it is decoded.
  const HubMaker make_hub(chat, profiles.allow_private,
                          channel::max_posts_answer_bytes(declared->name, POSTS_PER_HUB));
  const Json params = Json::array({declared->name, POSTS_PER_HUB});
  for (const std::string& address : hubs) {
    const auto hub = make_hub(address);
    if (!hub) continue;
    auto posts = hub->call<std::vector<channel::Post>>(POSTS, params);
    if (!posts) {
      VORN_LOG_DEBUG(CHANNELS_LOG_TARGET, "cannot read that channel there err={} hub={}", posts.error().display(),
                     logged(address));
      continue;
    }
    // No more than were asked for: a hub that answers with more gets its
    // first ones checked, and no more node calls than those cost.
    if (posts->size() > POSTS_PER_HUB) posts->resize(POSTS_PER_HUB);
    for (const channel::Post& post : *posts) reading.add(post);
  }
  return channel::Read::list_to_json(reading.take());
}

}  // namespace

void register_channels(Registry& registry) {
  registry.add("channel_declare", with_state(channel_declare), arg<std::string>("name"),
               arg<channel::Channel>("channel"));
  registry.add("channel_follow", with_state(channel_follow), arg<std::string>("name"));
  registry.add("channel_unfollow", with_state(channel_unfollow), arg<std::string>("name"));
  registry.add("channels_followed", with_state([](AppState& state) { return channels_followed(state); }));
  registry.add("channel_open", with_state(channel_open), arg<std::string>("name"));
  registry.add("channel_post", with_state(channel_post), arg<std::string>("name"), arg<std::string>("author"),
               arg<std::string>("text"));
  registry.add("channel_posts", with_state(channel_posts), arg<std::string>("name"));
}

}  // namespace vorn::app::commands
