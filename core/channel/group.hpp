#pragma once

// Group channels: one random key per declaration, sealed through the node to
// every member's encryption key (the sealed copies travel in the
// declaration's "keys"), and the posts' texts encrypted under it locally.
// The node holds every private key; only the group key passes through here,
// and every copy of it made here is overwritten with zeros once used. Also
// the fetching of the declaration a BitName publishes.
//
// The node operations make their calls one after another and take no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/channel/channel.hpp"
#include "core/channel/error.hpp"
#include "core/profile/resolve.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"

namespace vorn::core::channel {

inline constexpr std::size_t GROUP_KEY_BYTES = 32;

using GroupKey = util::SecretArray<GROUP_KEY_BYTES>;

// Standard alphabet, "=" padding.
std::string base64(util::ByteView bytes);

// The text trimmed of Unicode white space at both ends, then read strictly:
// padding present and canonical, unused bits zero, nothing outside the
// alphabet (white space inside included). None for any failure.
std::optional<util::Bytes> unbase64(std::string_view text);

// Base64 of a fresh 24-byte nonce followed by the XChaCha20-Poly1305
// ciphertext of the text (no associated data): 4 * ceil((n + 40) / 3)
// characters for n bytes. A key that is not 32 bytes is refused.
tl::expected<std::string, ChannelError> seal_text(util::ByteView key, std::string_view text);

// The text seal_text sealed under this key; none when the text is no Base64
// of at least 24 bytes, the key is not 32 bytes, the ciphertext does not
// authenticate or the plaintext is not UTF-8.
std::optional<std::string> open_text(util::ByteView key, std::string_view sealed);

// A fresh group key and, for each recipient, the node's ciphertext of its
// Base64 form under the recipient's encryption key, stored as the node
// wrote it. Two node calls per recipient, in list order; a name given twice
// is sealed twice and kept once. The first failure gives nothing back.
struct SealedGroupKey {
  GroupKey key;
  std::map<std::string, std::string> keys;
};
tl::expected<SealedGroupKey, ChannelError> seal_group_key(const bitnames::RpcClient& node,
                                                          const std::vector<std::string>& recipients);

// The same for a key that exists already: sealed to each recipient the way
// seal_group_key seals a fresh one.
tl::expected<std::map<std::string, std::string>, ChannelError> seal_key_to(const bitnames::RpcClient& node,
                                                                           util::ByteView key,
                                                                           const std::vector<std::string>& recipients);

// The group key sealed to `own_name` in the channel's "keys", opened by the
// node with the name's current encryption key. No entry gives NotAMember.
tl::expected<GroupKey, ChannelError> open_group_key(const bitnames::RpcClient& node, const Channel& channel,
                                                    std::string_view own_name);

// A group key with the epoch it was made for.
struct EpochKey {
  std::uint64_t epoch = 0;
  GroupKey key;
};

// The keys of earlier epochs that the declaration carries, opened with its
// current key, newest first. No node call. An entry that does not open to a
// key of 32 bytes is "that group key is damaged".
tl::expected<std::vector<EpochKey>, ChannelError> open_earlier_keys(util::ByteView current, const Channel& channel);

// Earlier keys as a declaration carries them: each one's Base64 form sealed
// under the current key with seal_text.
tl::expected<std::map<std::uint64_t, std::string>, ChannelError> seal_earlier_keys(
    util::ByteView current, const std::vector<EpochKey>& earlier);

// Every key a member reads the channel with: the current one (of the
// declaration's epoch, opened as open_group_key opens it) followed by the
// earlier ones, newest first; only the current one when an earlier one is
// damaged.
tl::expected<std::vector<EpochKey>, ChannelError> open_group_keys(const bitnames::RpcClient& node,
                                                                  const Channel& channel, std::string_view own_name);

// A group post's text opened with the key of its epoch: the first of the
// keys under which it authenticates. None when none of them opens it.
std::optional<std::string> open_text_with(const std::vector<EpochKey>& keys, std::string_view sealed);

// The declaration the name's verified profile document publishes, named
// after `name` as given; NotAChannel when the profile is not verified, has
// no document or no readable declaration.
tl::expected<Channel, ChannelError> resolve(const bitnames::RpcClient& node, std::string_view name,
                                            const profile::ResolveOptions& options);

}  // namespace vorn::core::channel
