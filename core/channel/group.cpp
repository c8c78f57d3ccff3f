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
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  // libsodium derives its subkey from the key and wipes it before returning.
  const util::Bytes ciphertext = util::xchacha_seal(key, nonce, util::ByteView(util::as_bytes(text)));
  util::Bytes sealed(nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  return base64(sealed);
}

std::optional<std::string> open_text(util::ByteView key, std::string_view sealed) {
  const auto bytes = unbase64(sealed);
  if (!bytes || bytes->size() < util::XCHACHA_NONCE || key.size() != GROUP_KEY_BYTES) return std::nullopt;
  const util::ByteView all(*bytes);
  auto plain = util::xchacha_open(key, all.first(util::XCHACHA_NONCE), all.subspan(util::XCHACHA_NONCE));
  if (!plain) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

tl::expected<SealedGroupKey, ChannelError> seal_group_key(const bitnames::RpcClient& node,
                                                          const std::vector<std::string>& recipients) {
  SealedGroupKey sealed;
  util::random_bytes(std::span<std::uint8_t>(sealed.key.data(), GROUP_KEY_BYTES));
  // The only text form of the key; handed to the node once per recipient.
  std::string key_text = base64(sealed.key.view());
  const auto fail = [&key_text](ChannelError error) -> tl::expected<SealedGroupKey, ChannelError> {
    wipe(key_text);
    return tl::unexpected(std::move(error));
  };

  for (const std::string& recipient : recipients) {
    const auto record = node.bitname_data(bitnames::BitNameHash::of(recipient));
    if (!record) return fail(node_failed(record.error()));
    if (!*record) return fail(message(unknown_name(recipient)));
    const auto& encryption_key = (*record)->encryption_pubkey;
    if (!encryption_key) {
      return fail(message(
          fmt::format("`{}` publishes no encryption key, so the group key can't be sealed to them", recipient)));
    }
    auto ciphertext = node.encrypt_msg(*encryption_key, key_text);
    if (!ciphertext) return fail(node_failed(ciphertext.error()));
    sealed.keys.insert_or_assign(recipient, std::move(*ciphertext));
  }
  wipe(key_text);
  return sealed;
}

tl::expected<GroupKey, ChannelError> open_group_key(const bitnames::RpcClient& node, const Channel& channel,
                                                    std::string_view own_name) {
  const auto entry = channel.keys.find(std::string(own_name));
  if (entry == channel.keys.end()) {
    return tl::unexpected(ChannelError{ChannelError::NotAMember{channel.name, std::string(own_name)}});
  }
  const auto record = node.bitname_data(bitnames::BitNameHash::of(own_name));
  if (!record) return tl::unexpected(node_failed(record.error()));
  if (!*record) return tl::unexpected(message(unknown_name(own_name)));
  const auto& encryption_key = (*record)->encryption_pubkey;
  if (!encryption_key) return tl::unexpected(message(fmt::format("`{}` publishes no encryption key", own_name)));

  auto opened = node.decrypt_msg(*encryption_key, entry->second);
  if (!opened) return tl::unexpected(node_failed(opened.error()));
  std::string text = files::lossy_utf8(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  wipe(*opened);
  auto bytes = unbase64(text);
  wipe(text);
  if (!bytes || bytes->size() != GROUP_KEY_BYTES) {
    if (bytes) wipe(*bytes);
    return tl::unexpected(message("that group key is damaged"));
  }
  GroupKey key(std::span<const std::uint8_t, GROUP_KEY_BYTES>(bytes->data(), GROUP_KEY_BYTES));
  wipe(*bytes);
  return key;
}

tl::expected<Channel, ChannelError> resolve(const bitnames::RpcClient& node, std::string_view name,
                                            const profile::ResolveOptions& options) {
  auto resolved = profile::resolve(node, name, options);
  if (!resolved) return tl::unexpected(ChannelError{ChannelError::Profile{std::move(resolved.error())}});
  const bool verified = std::holds_alternative<profile::ProfileStatus::Verified>(resolved->status.value);
  if (verified && resolved->document) {
    if (auto channel = of(name, *resolved->document)) return std::move(*channel);
  }
  return tl::unexpected(ChannelError{ChannelError::NotAChannel{std::string(name)}});
}

}  // namespace vorn::core::channel
