/*
 * Makes, seals and opens the keys of group channels, encrypts texts under them, and fetches the
 * declaration a BitName publishes. The current key travels through the node, which encrypts its
 * Base64 form to each recipient and decrypts a member's copy again. Keys of earlier epochs are
 * sealed locally under the current key with seal_text, the same function that seals any other
 * text, so the current key is enough to reach them. open_group_keys joins both kinds into one
 * list, and open_text_with tries that list in order.
 */
#include "core/channel/group.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/files/files.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::channel {

namespace {

ChannelError message(std::string text) { return ChannelError{ChannelError::Message{std::move(text)}}; }
ChannelError node_failed(bitnames::Error error) { return ChannelError{ChannelError::Node{std::move(error)}}; }

// The string keeps its length and holds zeros afterwards, so it must not be decoded as a key
// again.
void wipe(std::string& text) { util::detail::secure_zero(text.data(), text.size()); }
void wipe(util::Bytes& bytes) { util::detail::secure_zero(bytes.data(), bytes.size()); }

std::string unknown_name(std::string_view name) { return fmt::format("no BitName called `{}` is registered", name); }

}  // namespace

std::string base64(util::ByteView bytes) { return util::base64_encode(bytes); }

std::optional<util::Bytes> unbase64(std::string_view text) {
  auto bytes = util::base64_decode(util::trim(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

tl::expected<std::string, ChannelError> seal_text(util::ByteView key, std::string_view text) {
  if (key.size() != GROUP_KEY_BYTES) return tl::unexpected(message("that group key is the wrong size"));
  // A nonce must not repeat under one key, so each call draws its own. Sealing the same text twice
  // therefore gives different results.
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  // libsodium derives its subkey from the key and wipes it before returning.
  const util::Bytes ciphertext = util::xchacha_seal(key, nonce, util::ByteView(util::as_bytes(text)));
  // The nonce goes in front because open_text needs it to decrypt. A text of 5 bytes gives 24 + 5
  // + 16 = 45 bytes, which is 60 characters of Base64.
  util::Bytes sealed(nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return base64(sealed);
}

std::optional<std::string> open_text(util::ByteView key, std::string_view sealed) {
  const auto bytes = unbase64(sealed);
  // The length has to be known before the split below, since first() and subspan() require at
  // least a whole nonce.
  if (!bytes || bytes->size() < util::XCHACHA_NONCE || key.size() != GROUP_KEY_BYTES) return std::nullopt;
  const util::ByteView all(*bytes);
  auto plain = util::xchacha_open(key, all.first(util::XCHACHA_NONCE), all.subspan(util::XCHACHA_NONCE));
  if (!plain) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // Authentication shows only that the holder of the key sealed these bytes; seal_text does not
  // check that they are UTF-8.
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

tl::expected<SealedGroupKey, ChannelError> seal_group_key(const bitnames::RpcClient& node,
                                                          const std::vector<std::string>& recipients) {
  SealedGroupKey sealed;
  util::random_bytes(std::span<std::uint8_t>(sealed.key.data(), GROUP_KEY_BYTES));
  auto keys = seal_key_to(node, sealed.key.view(), recipients);
  if (!keys) return tl::unexpected(std::move(keys.error()));
  sealed.keys = std::move(*keys);
  return sealed;
}

tl::expected<std::map<std::string, std::string>, ChannelError> seal_key_to(const bitnames::RpcClient& node,
                                                                           util::ByteView key,
                                                                           const std::vector<std::string>& recipients) {
  using Sealed = std::map<std::string, std::string>;
  Sealed sealed;
  // The only text form of the key; handed to the node once per recipient.
  std::string key_text = base64(key);
  // Each early return from the loop goes through here, so that the key's text is wiped on failure
  // as well. A new exit must do the same.
  const auto fail = [&key_text](ChannelError error) -> tl::expected<Sealed, ChannelError> {
    wipe(key_text);
    return tl::unexpected(std::move(error));
  };

  for (const std::string& recipient : recipients) {
    const auto record = node.bitname_data(bitnames::BitNameHash::of(recipient));
    if (!record) return fail(node_failed(record.error()));
    // Two layers: the outer result says whether the call worked, the inner one whether the name is
    // registered.
    if (!*record) return fail(message(unknown_name(recipient)));
    const auto& encryption_key = (*record)->encryption_pubkey;
    if (!encryption_key) {
      return fail(message(
          fmt::format("`{}` publishes no encryption key, so the group key can't be sealed to them", recipient)));
    }
    auto ciphertext = node.encrypt_msg(*encryption_key, key_text);
    if (!ciphertext) return fail(node_failed(ciphertext.error()));
    // A repeated name overwrites its earlier ciphertext; both hold the same key.
    sealed.insert_or_assign(recipient, std::move(*ciphertext));
  }
  wipe(key_text);
  return sealed;
}

tl::expected<GroupKey, ChannelError> open_group_key(const bitnames::RpcClient& node, const Channel& channel,
                                                    std::string_view own_name) {
  // Membership here means having an entry in "keys"; the members list is not consulted. Testing it
  // first spares a name without an entry the node calls.
  const auto entry = channel.keys.find(std::string(own_name));
  if (entry == channel.keys.end()) {
    return tl::unexpected(ChannelError{ChannelError::NotAMember{channel.name, std::string(own_name)}});
  }
  const auto record = node.bitname_data(bitnames::BitNameHash::of(own_name));
  if (!record) return tl::unexpected(node_failed(record.error()));
  if (!*record) return tl::unexpected(message(unknown_name(own_name)));
  const auto& encryption_key = (*record)->encryption_pubkey;
  if (!encryption_key) return tl::unexpected(message(fmt::format("`{}` publishes no encryption key", own_name)));

  // The entry must have been sealed to the encryption key the name publishes now. Once a member
  // changes that key, the group key has to be sealed to them again.
  auto opened = node.decrypt_msg(*encryption_key, entry->second);
  if (!opened) return tl::unexpected(node_failed(opened.error()));
  std::string text = files::lossy_utf8(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  // The key passes through three buffers: the decrypted bytes, their text and the decoded bytes.
  // Each is wiped as soon as the next form has been taken from it.
  wipe(*opened);
  auto bytes = unbase64(text);
  wipe(text);
  if (!bytes || bytes->size() != GROUP_KEY_BYTES) {
    // A result of the wrong size may still contain part of a key.
    if (bytes) wipe(*bytes);
    return tl::unexpected(message("that group key is damaged"));
  }
  // The span has a fixed length of 32, so the size test above must come first. The key is built
  // before the buffer behind it is wiped.
  GroupKey key(std::span<const std::uint8_t, GROUP_KEY_BYTES>(bytes->data(), GROUP_KEY_BYTES));
  wipe(*bytes);
  return key;
}

tl::expected<std::vector<EpochKey>, ChannelError> open_earlier_keys(util::ByteView current, const Channel& channel) {
  std::vector<EpochKey> earlier;
  // The map is sorted by rising epoch, so walking it backwards gives epochs 3, 2, 1 for entries 1,
  // 2, 3.
  for (auto entry = channel.earlier_keys.rbegin(); entry != channel.earlier_keys.rend(); ++entry) {
    auto text = open_text(current, entry->second);
    // Two layers come off: open_text gives the Base64 form of the key, and unbase64 its bytes.
    auto bytes = text ? unbase64(*text) : std::nullopt;
    if (text) wipe(*text);
    if (!bytes || bytes->size() != GROUP_KEY_BYTES) {
      if (bytes) wipe(*bytes);
      // One bad entry discards the keys already opened; open_group_keys then goes on with the
      // current key alone.
      return tl::unexpected(message("that group key is damaged"));
    }
    const std::span<const std::uint8_t, GROUP_KEY_BYTES> key(bytes->data(), GROUP_KEY_BYTES);
    earlier.push_back({entry->first, GroupKey(key)});
    wipe(*bytes);
  }
  return earlier;
}

tl::expected<std::map<std::uint64_t, std::string>, ChannelError> seal_earlier_keys(
    util::ByteView current, const std::vector<EpochKey>& earlier) {
  std::map<std::uint64_t, std::string> sealed;
  for (const EpochKey& entry : earlier) {
    std::string text = base64(entry.key.view());
    auto one = seal_text(current, text);
    // Wiped before the result is looked at, so success and failure are both covered. The 44
    // characters of a key's Base64 form seal to 4 * ceil(84 / 3) = 112.
    wipe(text);
    if (!one) return tl::unexpected(std::move(one.error()));
    sealed.insert_or_assign(entry.epoch, std::move(*one));
  }
  return sealed;
}

tl::expected<std::vector<EpochKey>, ChannelError> open_group_keys(const bitnames::RpcClient& node,
                                                                  const Channel& channel, std::string_view own_name) {
  auto current = open_group_key(node, channel, own_name);
  if (!current) return tl::unexpected(std::move(current.error()));
  // This must run before the current key is moved into the list below, because it reads that key's
  // bytes.
  auto earlier = open_earlier_keys(current->view(), channel);
  std::vector<EpochKey> keys;
  keys.push_back({channel.epoch, std::move(*current)});
  // Damaged earlier keys take nothing from the posts of this epoch.
  if (earlier) {
    for (EpochKey& key : *earlier) keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<std::string> open_text_with(const std::vector<EpochKey>& keys, std::string_view sealed) {
  // A sealed text does not say which epoch it belongs to, so the keys are tried in turn. With keys
  // for epochs 3, 2 and 1, a post of epoch 2 fails to authenticate under the first and opens under
  // the second.
  for (const EpochKey& entry : keys) {
    if (auto text = open_text(entry.key.view(), sealed)) return text;
  }
  return std::nullopt;
}

tl::expected<Channel, ChannelError> resolve(const bitnames::RpcClient& node, std::string_view name,
                                            const profile::ResolveOptions& options) {
  auto resolved = profile::resolve(node, name, options);
  if (!resolved) return tl::unexpected(ChannelError{ChannelError::Profile{std::move(resolved.error())}});
  // An unverified document may not be the name's own, so a declaration in it is passed over as if
  // there were none.
  const bool verified = std::holds_alternative<profile::ProfileStatus::Verified>(resolved->status.value);
  if (verified && resolved->document) {
    if (auto channel = of(name, *resolved->document)) return std::move(*channel);
  }
  return tl::unexpected(ChannelError{ChannelError::NotAChannel{std::string(name)}});
}

}  // namespace vorn::core::channel
