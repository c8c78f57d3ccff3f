#include "core/files/container.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "bitnames-rpc/types.hpp"
#include "core/armor/armor.hpp"
#include "util/codecs.hpp"

namespace vorn::core::files {
namespace fs = std::filesystem;
using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

constexpr std::size_t LENGTH_BYTES = 4;

void put_u32(util::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(util::ByteView bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         std::uint32_t{bytes[3]};
}

void append(util::Bytes& out, util::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// ---- Headers --------------------------------------------------------------------

struct OuterHeader {
  std::string recipient;
  std::string key;
  std::string wrapped_key;
  std::string nonce_b64;

  OrderedJson to_json() const {
    return OrderedJson{{"recipient", recipient}, {"key", key}, {"wrapped_key", wrapped_key}, {"nonce_b64", nonce_b64}};
  }

  static tl::expected<OuterHeader, JsonError> from_json(const Json& json) {
    const ObjectReader reader(json, "struct OuterHeader");
    OuterHeader header;
    for (auto [key, field] : {std::pair{"recipient", &header.recipient}, std::pair{"key", &header.key},
                              std::pair{"wrapped_key", &header.wrapped_key},
                              std::pair{"nonce_b64", &header.nonce_b64}}) {
      auto value = reader.required<std::string>(key);
      if (!value) return tl::unexpected(std::move(value.error()));
      *field = std::move(*value);
    }
    return header;
  }
};

struct InnerHeader {
  std::string file_name;
  std::uint64_t size = 0;
  std::string blake3;
  std::optional<std::string> signer;
  std::optional<std::string> signing_key;
  std::optional<std::string> signature;

  OrderedJson to_json() const {
    OrderedJson json{{"file_name", file_name}, {"size", size}, {"blake3", blake3}};
    if (signer) json["signer"] = *signer;
    if (signing_key) json["signing_key"] = *signing_key;
    if (signature) json["signature"] = *signature;
    return json;
  }

  static tl::expected<InnerHeader, JsonError> from_json(const Json& json) {
    const ObjectReader reader(json, "struct InnerHeader");
    InnerHeader header;
    auto file_name = reader.required<std::string>("file_name");
    if (!file_name) return tl::unexpected(std::move(file_name.error()));
    auto size = reader.required<std::uint64_t>("size");
    if (!size) return tl::unexpected(std::move(size.error()));
    auto blake3 = reader.required<std::string>("blake3");
    if (!blake3) return tl::unexpected(std::move(blake3.error()));
    header.file_name = std::move(*file_name);
    header.size = *size;
    header.blake3 = std::move(*blake3);
    for (auto [key, field] : {std::pair{"signer", &header.signer}, std::pair{"signing_key", &header.signing_key},
                              std::pair{"signature", &header.signature}}) {
      auto value = reader.optional<std::string>(key);
      if (!value) return tl::unexpected(std::move(value.error()));
      *field = std::move(*value);
    }
    return header;
  }
};

template <class Header>
tl::expected<Header, FileError> read_header(util::ByteView bytes) {
  auto json = util::json::parse_strict(util::as_chars(bytes));
  if (!json) return tl::unexpected(FileError::damaged(json.error().message));
  auto header = Header::from_json(*json);
  if (!header) return tl::unexpected(FileError::damaged(header.error().message));
  return std::move(*header);
}

// A header as it is framed: compact JSON led by its length.
tl::expected<std::string, FileError> header_json(const OrderedJson& header) {
  std::string json = util::json::dump_compact(header);
  if (json.size() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(FileError::invalid("the file could not be encrypted"));
  }
  return json;
}

void append_framed(util::Bytes& out, std::string_view json) {
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  append(out, util::as_bytes(json));
}

}  // namespace

// ---- Building and opening ----------------------------------------------------------

tl::expected<Sealed, FileError> encrypt_bytes(Node& node, std::string_view recipient, std::string_view file_name,
                                              util::ByteView content, std::optional<std::string_view> sign_as) {
  InnerHeader inner;
  inner.file_name = std::string(file_name);
  inner.size = content.size();
  inner.blake3 = blake3_hex(content);

  auto found = node.resolve(recipient);
  if (!found) return tl::unexpected(FileError::notepad(std::move(found.error())));
  if (!found->encryption_key) {
    return tl::unexpected(
        FileError::notepad(notepad::NotepadError::not_published(found->name, notepad::PublishedKey::Encryption)));
  }

  std::optional<std::string> signer;
  if (sign_as) {
    auto signed_digest = node.sign(*sign_as, signed_payload(inner.blake3));
    if (!signed_digest) return tl::unexpected(FileError::notepad(std::move(signed_digest.error())));
    inner.signer = signed_digest->signer;
    inner.signing_key = signed_digest->verifying_key;
    inner.signature = extract_signature(signed_digest->armored);
    signer = std::move(signed_digest->signer);
  }

  auto inner_json = header_json(inner.to_json());
  if (!inner_json) return tl::unexpected(std::move(inner_json.error()));

  // The file key is wrapped before the content is sealed so that the
  // container can be built in one buffer and sealed in place: a file near the
  // size limit is never held twice.
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  util::SecretArray<util::XCHACHA_KEY> file_key;
  util::random_bytes(std::span<std::uint8_t>(file_key.data(), file_key.size()));
  OuterHeader outer;
  {
    const util::SecretBytes key_text(util::as_bytes(util::base64_encode(file_key.view())));
    auto wrapped = node.wrap(*found->encryption_key, util::as_chars(key_text.view()));
    if (!wrapped) return tl::unexpected(FileError::notepad(std::move(wrapped.error())));
    outer.wrapped_key = std::move(*wrapped);
  }
  outer.recipient = found->name;
  outer.key = *found->encryption_key;
  outer.nonce_b64 = util::base64_encode(nonce);
  auto outer_json = header_json(outer.to_json());
  if (!outer_json) return tl::unexpected(std::move(outer_json.error()));

  const std::size_t payload_offset = CONTAINER_MAGIC.size() + LENGTH_BYTES + outer_json->size();
  const std::uint64_t total =
      std::uint64_t{payload_offset} + LENGTH_BYTES + inner_json->size() + content.size() + util::XCHACHA_TAG;
  if (total > MAX_CONTAINER_BYTES) {
    return tl::unexpected(FileError::invalid(
        fmt::format("The encrypted file would be larger than the {} bytes Vorn can open again.", MAX_CONTAINER_BYTES)));
  }
  util::Bytes container;
  container.reserve(static_cast<std::size_t>(total));
  append(container, util::as_bytes(CONTAINER_MAGIC));
  append_framed(container, *outer_json);
  append_framed(container, *inner_json);
  append(container, content);
  container.resize(static_cast<std::size_t>(total));
  util::xchacha_seal_in_place(file_key.view(), nonce, std::span(container).subspan(payload_offset));
  return Sealed{std::move(container), std::move(found->name), std::move(signer)};
}

tl::expected<Opened, FileError> open_bytes(Node& node, util::Bytes container) {
  const auto magic = util::as_bytes(CONTAINER_MAGIC);
  if (container.size() < magic.size() || !std::equal(magic.begin(), magic.end(), container.begin())) {
    return tl::unexpected(FileError::not_ours());
  }
  util::ByteView rest = util::ByteView(container).subspan(magic.size());
  if (rest.size() < LENGTH_BYTES) return tl::unexpected(FileError::not_ours());
  const std::uint32_t outer_size = get_u32(rest);
  rest = rest.subspan(LENGTH_BYTES);
  if (rest.size() < outer_size) return tl::unexpected(FileError::damaged("the header is cut short"));
  auto outer = read_header<OuterHeader>(rest.first(outer_size));
  if (!outer) return tl::unexpected(std::move(outer.error()));
  const std::size_t payload_offset = magic.size() + LENGTH_BYTES + outer_size;

  const auto key = bitnames::EncryptionPubKey::parse(outer->key);
  if (!key) return tl::unexpected(FileError::damaged(key.error().display()));

  auto unwrapped = node.unwrap(key->text(), outer->wrapped_key);
  if (!unwrapped) {
    if (std::holds_alternative<KeyNotHeld>(unwrapped.error())) {
      return tl::unexpected(FileError::notepad(notepad::NotepadError{notepad::NotepadError::NotHeld{fmt::format(
          "This file was encrypted for {}, and your wallet doesn't hold that key.", outer->recipient)}}));
    }
    return tl::unexpected(FileError::notepad(std::get<notepad::NotepadError>(std::move(unwrapped.error()))));
  }
  std::optional<util::SecretBytes> file_key;
  {
    const util::SecretBytes key_text(util::as_bytes(lossy_utf8(util::as_chars(unwrapped->view()))));
    if (auto decoded = base64_decode(util::as_chars(key_text.view()))) {
      file_key.emplace(*decoded);
      util::detail::secure_zero(decoded->data(), decoded->size());
    }
  }
  if (!file_key) return tl::unexpected(FileError::damaged("the file key is damaged"));
  const auto nonce = base64_decode(outer->nonce_b64);
  if (!nonce) return tl::unexpected(FileError::damaged("the nonce is damaged"));
  if (file_key->size() != util::XCHACHA_KEY || nonce->size() != util::XCHACHA_NONCE) {
    return tl::unexpected(FileError::damaged("the file key is the wrong size"));
  }

  const std::span<std::uint8_t> payload = std::span(container).subspan(payload_offset);
  const bool authentic = util::xchacha_open_in_place(file_key->view(), *nonce, payload).has_value();
  file_key.reset();
  if (!authentic) return tl::unexpected(FileError::damaged("the contents don't match their checksum"));
  util::ByteView inside = util::ByteView(payload).first(payload.size() - util::XCHACHA_TAG);
  if (inside.size() < LENGTH_BYTES) return tl::unexpected(FileError::damaged("no header"));
  const std::uint32_t inner_size = get_u32(inside);
  inside = inside.subspan(LENGTH_BYTES);
  if (inside.size() < inner_size) return tl::unexpected(FileError::damaged("the inner header is cut short"));
  auto inner = read_header<InnerHeader>(inside.first(inner_size));
  if (!inner) return tl::unexpected(std::move(inner.error()));
  const util::ByteView content = inside.subspan(inner_size);

  Opened opened;
  if (inner->signing_key && inner->signature) {
    const armor::SignedMessage rebuilt{signed_payload(inner->blake3), inner->signer, *inner->signing_key,
                                       *inner->signature};
    auto verification = node.verify(rebuilt.armor());
    if (!verification) return tl::unexpected(FileError::notepad(std::move(verification.error())));
    opened.verification = FileVerification{std::move(*verification), sanitize_name(inner->file_name),
                                           inner->file_name, blake3_hex(content) == inner->blake3};
  }
  opened.file_name = std::move(inner->file_name);
  // The content moves to the front of the buffer it was decrypted in.
  const auto content_offset = static_cast<std::ptrdiff_t>(content.data() - container.data());
  const std::size_t content_size = content.size();
  container.erase(container.begin(), container.begin() + content_offset);
  container.resize(content_size);
  opened.content = std::move(container);
  opened.recipient = std::move(outer->recipient);
  return opened;
}

// ---- On disk -------------------------------------------------------------------------

OrderedJson FileEncrypted::to_json() const {
  return OrderedJson{{"output_path", display_path(output_path)},
                     {"recipient", recipient},
                     {"signer", signer ? OrderedJson(*signer) : OrderedJson(nullptr)}};
}

tl::expected<FileEncrypted, FileError> encrypt_file(Node& node, std::string_view recipient, const fs::path& source,
                                                    std::optional<std::string_view> sign_as) {
  auto content = read(source);
  if (!content) return tl::unexpected(std::move(content.error()));
  auto sealed = encrypt_bytes(node, recipient, file_name(source), *content, sign_as);
  if (!sealed) return tl::unexpected(std::move(sealed.error()));
  content = util::Bytes{};

  auto written = write_new(with_extra_extension(source, CONTAINER_EXTENSION), sealed->bytes);
  if (!written) return tl::unexpected(std::move(written.error()));
  return FileEncrypted{std::move(*written), std::move(sealed->recipient), std::move(sealed->signer)};
}

tl::expected<FileDecrypted, FileError> decrypt_file(Node& node, const fs::path& container,
                                                    const std::optional<fs::path>& output_folder) {
  auto bytes = read(container, MAX_CONTAINER_BYTES);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto opened = open_bytes(node, std::move(*bytes));
  if (!opened) return tl::unexpected(std::move(opened.error()));

  const fs::path folder = output_folder ? *output_folder : container.parent_path();
  // The content is the user's own: readable by them alone.
  auto written = write_new(folder / sanitize_name(opened->file_name), opened->content, 0600);
  if (!written) return tl::unexpected(std::move(written.error()));
  return FileDecrypted{std::move(*written), std::move(opened->recipient), std::move(opened->verification)};
}

}  // namespace vorn::core::files
