/*
 * Makes signed channel posts and judges received ones, with no state kept between calls. Both
 * directions work on the stored text, which for a group is the sealed form: compose derives the id
 * and the signed message from it, and verify recomputes the id from the post's own fields before
 * it asks the node about the key and the signature. So a group post is judged without the group
 * key and without being opened.
 */
#include "core/channel/posts.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/channel/group.hpp"
#include "core/hub/client.hpp"
#include "util/text.hpp"

namespace vorn::core::channel {

tl::expected<Post, ChannelError> compose(const bitnames::RpcClient& node, const Channel& channel,
                                         std::string_view author, std::string_view text,
                                         std::optional<util::ByteView> group_key, std::uint64_t at_ms) {
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return tl::unexpected(ChannelError{ChannelError::Message{"Write something first."}});
  // A group post is stored sealed, and a hub takes no sealed text longer
  // than a plain one.
  const std::size_t limit = channel.kind == Kind::Group ? MAX_GROUP_POST_TEXT_BYTES : MAX_POST_TEXT_BYTES;
  // The limit applies to the trimmed text before sealing, and a text of exactly `limit` bytes
  // still passes.
  if (trimmed.size() > limit) return tl::unexpected(ChannelError{ChannelError::TooLong{trimmed.size(), limit}});
  if (!channel.allows(author)) {
    return tl::unexpected(ChannelError{ChannelError::MayNotPost{channel.name, std::string(author)}});
  }

  std::string stored;
  if (channel.kind == Kind::Group) {
    // Only a group looks at the key; for other kinds a key handed in is ignored.
    if (!group_key) return tl::unexpected(ChannelError{ChannelError::NotAMember{channel.name, std::string(author)}});
    auto sealed = seal_text(*group_key, trimmed);
    if (!sealed) return tl::unexpected(std::move(sealed.error()));
    stored = std::move(*sealed);
  } else {
    stored = std::string(trimmed);
  }

  const std::string message = post_message(channel.name, author, at_ms, stored);
  auto signature = hub::sign_as(node, author, message);
  if (!signature) return tl::unexpected(ChannelError{ChannelError::Hub{std::move(signature.error())}});

  // Initializers run in the order written, so the id is computed from `stored` before `.text`
  // moves it away.
  Post post{.id = post_id(channel.name, author, at_ms, stored),
            .channel = channel.name,
            .author = std::string(author),
            .text = std::move(stored),
            .at_ms = at_ms,
            .signature = std::string(signature->hex_digits())};
  return post;
}

tl::expected<Read, ChannelError> verify(const bitnames::RpcClient& node, const Channel& channel, const Post& post) {
  // A doubtful post is a successful result with a reason, not an error, so the caller can still
  // show it.
  const auto unverified = [&post](std::string reason) {
    return Read{.post = post, .trust = chat::Trust::unverified(std::move(reason))};
  };
  if (post.channel != channel.name) {
    return unverified(fmt::format("it was signed for {}, not {}", post.channel, channel.name));
  }
  // Editing the channel, author, time or text without a new id is caught here, before any node
  // call.
  if (post_id(post.channel, post.author, post.at_ms, post.text) != post.id) {
    return unverified("its id doesn't match its contents");
  }
  if (!channel.allows(post.author)) return unverified(fmt::format("{} may not post to {}", post.author, channel.name));

  const auto record = node.bitname_data(bitnames::BitNameHash::of(post.author));
  // The outer result says whether the node answered, the inner one whether it knows the name.
  if (!record) return tl::unexpected(ChannelError{ChannelError::Node{record.error()}});
  if (!*record) return unverified(fmt::format("no BitName called `{}` is registered", post.author));
  const auto& key = (*record)->signing_pubkey;
  if (!key) return unverified(fmt::format("{} publishes no signing key", post.author));

  const auto signature = bitnames::Signature::parse(post.signature);
  if (!signature) return unverified("the signature is damaged");
  const auto verdict = node.verify_signature(*signature, *key, bitnames::SigningDomain::Arbitrary, post.message());
  if (!verdict) return tl::unexpected(ChannelError{ChannelError::Node{verdict.error()}});
  // The key is the one in the record today, so a post signed before a key change reads as
  // unverified afterwards.
  if (!*verdict) return unverified(fmt::format("it isn't signed with the key {} publishes now", post.author));
  return Read{.post = post, .trust = chat::Trust::verified()};
}

}  // namespace vorn::core::channel
