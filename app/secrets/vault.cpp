#include "app/secrets/vault.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "util/codecs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::vault {

namespace {

constexpr std::string_view VAULT_LOG_TARGET = "vorn_lib::vault";
constexpr std::uint8_t FORMAT_VERSION = 1;

using secrets::KeychainError;

// Overwrites a text that held key material.
void wipe(std::string& text) {
  util::detail::secure_zero(text.data(), text.size());
  text.clear();
}

// The system's words for a failed file operation.
std::string system_text(const util::FileError& error) {
  return error.code ? error.code.message() : error.message;
}

// What is wrong with a Base64 text that the strict decoder refused, in the
// words of the vault file's readers: the first symbol outside the alphabet
// (or padding with data after it), then a length that no encoder writes,
// then padding that is not exactly the encoder's, then non-zero unused bits.
std::string base64_refusal(std::string_view text, const util::CodecError& error) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const std::size_t first_pad = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool symbol = value_of(c) >= 0;
    if ((!symbol && c != '=') || (symbol && i > first_pad)) {
      const std::size_t at = symbol ? first_pad : i;
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at);
    }
  }
  const std::size_t symbols = first_pad;
  const std::size_t padding = text.size() - symbols;
  if (symbols % 4 == 1) return fmt::format("Invalid input length: {}", symbols);
  if (padding != (4 - symbols % 4) % 4) return "Invalid padding";
  if (symbols > 0) {
    const std::size_t last = symbols - 1;
    const int bits = value_of(text[last]);
    const int unused = symbols % 4 == 2 ? 0x0f : symbols % 4 == 3 ? 0x03 : 0;
    if ((bits & unused) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last);
    }
  }
  return error.message;
}

std::filesystem::path normal(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path.lexically_normal() : absolute.lexically_normal();
}

// The envelope's fields as they stand in the file's text.
struct EnvelopeText {
  std::uint8_t v = 0;
  std::string_view nonce;
  std::string_view ciphertext;
};

// A symbol of a Base64 text or its padding.
constexpr std::array<bool, 256> BASE64_SYMBOLS = [] {
  std::array<bool, 256> symbols{};
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
    symbols[c] = true;
  }
  return symbols;
}();

// The text save_text_under writes ({"v":N,"nonce":"…","ciphertext":"…"},
// compact, Base64 symbols only in the strings), read without a document tree:
// a large vault file is not lexed into a JSON value first. Anything else
// gives nothing, and the strict reader reads the text instead; what this
// takes, the strict reader reads the same way. With `symbols_unchecked`
// a string runs to the next quote whatever it holds, for a caller whose
// Base64 decoder refuses every other symbol anyway (the text is then not
// scanned twice).
std::optional<EnvelopeText> read_written_envelope(std::string_view text, bool symbols_unchecked = false) {
  const auto take = [&](std::string_view literal) {
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
  };
  const auto base64_string = [&](std::string_view& out) {
    std::size_t end = 0;
    if (symbols_unchecked) {
      end = std::min(text.find('"'), text.size());
    } else {
      while (end < text.size() && BASE64_SYMBOLS[static_cast<unsigned char>(text[end])]) ++end;
    }
    if (end == text.size() || text[end] != '"') return false;
    out = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  EnvelopeText envelope;
  if (!take("{\"v\":")) return std::nullopt;
  std::size_t digits = 0;
  unsigned v = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    v = v * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0') || v > 255) return std::nullopt;
  envelope.v = static_cast<std::uint8_t>(v);
  text.remove_prefix(digits);
  if (!take(",\"nonce\":\"") || !base64_string(envelope.nonce) || !take(",\"ciphertext\":\"") ||
      !base64_string(envelope.ciphertext) || !take("}")) {
    return std::nullopt;
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  if (!text.empty()) return std::nullopt;
  return envelope;
}

// Asks the system to back the whole 2 MiB pages of a large buffer with
// large pages: a vault of tens of megabytes is otherwise faulted in and
// cleared 4 KiB at a time, which costs more than reading and decrypting it.
// Only a hint; where the system declines, nothing changes.
void ask_for_large_pages(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t LARGE_PAGE = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(LARGE_PAGE - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The whole regular file in a buffer of its size, read straight into it;
// nothing when it cannot be opened or read, is empty or too large, or
// changes size while it is read.
std::optional<util::SecretBytes> read_vault_file(const std::filesystem::path& path) {
  auto opened = util::open_regular(path);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > MAX_VAULT_FILE_BYTES) {
    return std::nullopt;
  }
  auto buffer = util::SecretBytes::unfilled(static_cast<std::size_t>(st.st_size));
  ask_for_large_pages(buffer.data(), buffer.size());
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  std::uint8_t more = 0;
  ssize_t tail = 0;
  do {
    tail = ::read(fd, &more, 1);
  } while (tail < 0 && errno == EINTR);
  if (tail != 0) return std::nullopt;
  return buffer;
}

// A vault file as save_text_under writes it, opened in one buffer: the file
// is read into it, its ciphertext's Base64 decoded over the text and
// decrypted where it lies, so that a large vault is held once instead of as
// text, ciphertext and plaintext side by side (each fresh page of which the
// system has to fault in and clear). Nothing when the file is in any other
// form or fails anywhere: the careful reading then reads it again and words
// the fault.
std::optional<Vault::Opened> open_written_in_place(const std::filesystem::path& path, util::ByteView key) {
  auto buffer = read_vault_file(path);
  if (!buffer) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  const auto envelope = read_written_envelope(text, true);
  if (!envelope || envelope->v != FORMAT_VERSION) return std::nullopt;
  util::ByteArray<util::XCHACHA_NONCE> nonce{};
  if (envelope->nonce.size() != 32 || util::base64_decoded_size(envelope->nonce) != nonce.size() ||
      !util::base64_decode_into(envelope->nonce, nonce.data())) {
    return std::nullopt;
  }
  // The ciphertext lies after the nonce's text, so its bytes go to the
  // buffer's start without overtaking the symbols still to be read.
  const auto decoded = util::base64_decode_into(envelope->ciphertext, buffer->data());
  if (!decoded || *decoded < util::XCHACHA_TAG) return std::nullopt;
  if (!util::xchacha_open_in_place(key, nonce, std::span<std::uint8_t>(buffer->data(), *decoded))) return std::nullopt;
  Vault::Opened opened;
  opened.file_bytes = buffer->size();
  buffer->truncate(*decoded - util::XCHACHA_TAG);
  opened.plaintext = std::move(*buffer);
  opened.nonce = nonce;
  return opened;
}

}  // namespace

// ---- envelope ----------------------------------------------------------------------

tl::expected<Envelope, JsonError> Envelope::from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 3) {
      return tl::unexpected(util::json::invalid_length(value.size(), "struct Envelope with 3 elements"));
    }
    auto v = util::json::decode<std::uint8_t>(value[0]);
    if (!v) return tl::unexpected(std::move(v.error()));
    auto nonce = util::json::decode<std::string>(value[1]);
    if (!nonce) return tl::unexpected(std::move(nonce.error()));
    auto ciphertext = util::json::decode<std::string>(value[2]);
    if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
    return Envelope{*v, std::move(*nonce), std::move(*ciphertext)};
  }
  util::json::ObjectReader reader(value, "struct Envelope");
  auto v = reader.required<std::uint8_t>("v");
  if (!v) return tl::unexpected(std::move(v.error()));
  auto nonce = reader.required<std::string>("nonce");
  if (!nonce) return tl::unexpected(std::move(nonce.error()));
  auto ciphertext = reader.required<std::string>("ciphertext");
  if (!ciphertext) return tl::unexpected(std::move(ciphertext.error()));
  return Envelope{*v, std::move(*nonce), std::move(*ciphertext)};
}

OrderedJson Envelope::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["v"] = v;
  j["nonce"] = nonce;
  j["ciphertext"] = ciphertext;
  return j;
}

// ---- errors and storage ------------------------------------------------------------------

std::string VaultError::display() const {
  const std::string where = path.string();
  switch (kind) {
    case Kind::Undecryptable:
      return fmt::format("the encrypted file {} could not be decrypted (wrong keychain entry?)", where);
    case Kind::Damaged: return fmt::format("the encrypted file {} is damaged: {}", where, detail);
    case Kind::Io:
      return op == Op::Write ? fmt::format("cannot write {}: {}", where, detail)
                             : fmt::format("cannot read {}: {}", where, detail);
    case Kind::Refused: return fmt::format("changes are not saved to {}: {}", where, detail);
  }
  return where;
}

namespace detail {

VaultError damaged(const std::filesystem::path& path, std::string detail) {
  return VaultError{VaultError::Kind::Damaged, path, std::move(detail), VaultError::Op::Read, {}};
}

}  // namespace detail

std::string_view to_string(VaultStorage storage) {
  switch (storage) {
    case VaultStorage::Encrypted: return "encrypted";
    case VaultStorage::SessionOnly: return "session_only";
    case VaultStorage::Loading: return "loading";
  }
  return "loading";
}

void to_json(Json& j, VaultStorage storage) { j = std::string(to_string(storage)); }
void to_json(OrderedJson& j, VaultStorage storage) { j = std::string(to_string(storage)); }

VaultStorage storage_of(const Vault& vault, bool installed) {
  if (!installed) return VaultStorage::Loading;
  return vault.has_key() ? VaultStorage::Encrypted : VaultStorage::SessionOnly;
}

// ---- the vault -----------------------------------------------------------------------

// The files that could not be read through one opened vault, with the reason.
struct Vault::Unreadable {
  std::mutex mutex;
  std::map<std::filesystem::path, std::string> reasons;
};

Vault Vault::keyless(bool keychain_backed) {
  Vault vault;
  vault.keychain_backed_ = keychain_backed;
  return vault;
}

Vault Vault::from_key(const VaultKey& key) {
  Vault vault;
  vault.key_ = std::make_shared<const VaultKey>(key.clone());
  vault.unreadable_ = std::make_shared<Unreadable>();
  vault.keychain_backed_ = false;
  return vault;
}

std::optional<VaultKey> Vault::key() const {
  if (!key_) return std::nullopt;
  return key_->clone();
}

Vault Vault::open(std::shared_ptr<secrets::Keychain> keychain) {
  return open(std::move(keychain), secrets::keychain_service());
}

Vault Vault::open(std::shared_ptr<secrets::Keychain> keychain, std::string service) {
  auto key = [&]() -> tl::expected<VaultKey, KeychainError> {
    auto item = secrets::KeychainItem::open(std::move(keychain), std::move(service),
                                            std::string(secrets::VAULT_KEY_ACCOUNT));
    if (!item) return tl::unexpected(std::move(item.error()));

    auto stored = item->read();
    if (stored) {
      // The decoder's own words never quote the text, so no part of a stored
      // value reaches the log through them.
      auto bytes = util::base64_decode(util::trim(*stored));
      wipe(*stored);
      if (!bytes) return tl::unexpected(KeychainError::bad_value("vault key", bytes.error().message));
      if (bytes->size() != VaultKey::size()) {
        util::detail::secure_zero(bytes->data(), bytes->size());
        return tl::unexpected(KeychainError::bad_value("vault key", "not 32 bytes"));
      }
      VaultKey key(std::span<const std::uint8_t, 32>(bytes->data(), 32));
      util::detail::secure_zero(bytes->data(), bytes->size());
      return key;
    }
    // Only an item that does not exist at all is replaced by a new key; a
    // locked, refused or unreadable one keeps the vault disabled instead.
    if (!stored.error().is_no_item()) return tl::unexpected(std::move(stored.error()));

    VaultKey fresh;
    util::random_bytes(std::span<std::uint8_t>(fresh.data(), fresh.size()));
    std::string text = util::base64_encode(fresh.view());
    auto written = item->write(text);
    wipe(text);
    if (!written) return tl::unexpected(std::move(written.error()));
    return fresh;
  }();

  if (!key) {
    VORN_LOG_WARN(VAULT_LOG_TARGET, "vault disabled err={}", key.error().display());
    return keyless(true);
  }
  Vault vault = from_key(*key);
  vault.keychain_backed_ = true;
  return vault;
}

tl::expected<void, KeychainError> Vault::drop_keychain_copy(std::shared_ptr<secrets::Keychain> keychain) {
  return drop_keychain_copy(std::move(keychain), secrets::keychain_service());
}

tl::expected<void, KeychainError> Vault::drop_keychain_copy(std::shared_ptr<secrets::Keychain> keychain,
                                                            std::string service) {
  auto item = secrets::KeychainItem::open(std::move(keychain), std::move(service),
                                          std::string(secrets::VAULT_KEY_ACCOUNT));
  if (!item) return tl::unexpected(std::move(item.error()));
  auto removed = item->remove();
  if (!removed && !removed.error().is_no_item()) return tl::unexpected(std::move(removed.error()));
  return {};
}

tl::expected<void, KeychainError> Vault::restore_keychain_copy(std::shared_ptr<secrets::Keychain> keychain,
                                                               const VaultKey& key) {
  return restore_keychain_copy(std::move(keychain), key, secrets::keychain_service());
}

tl::expected<void, KeychainError> Vault::restore_keychain_copy(std::shared_ptr<secrets::Keychain> keychain,
                                                               const VaultKey& key, std::string service) {
  auto item = secrets::KeychainItem::open(std::move(keychain), std::move(service),
                                          std::string(secrets::VAULT_KEY_ACCOUNT));
  if (!item) return tl::unexpected(std::move(item.error()));
  std::string text = util::base64_encode(key.view());
  auto written = item->write(text);
  wipe(text);
  return written;
}

void Vault::remember_unreadable(const std::filesystem::path& path, const VaultError& error) const {
  if (!unreadable_) return;
  std::lock_guard lock(unreadable_->mutex);
  unreadable_->reasons[normal(path)] = error.display();
}

void Vault::forget_unreadable(const std::filesystem::path& path) const {
  if (!unreadable_) return;
  std::lock_guard lock(unreadable_->mutex);
  unreadable_->reasons.erase(normal(path));
}

tl::expected<std::optional<Vault::Opened>, VaultError> Vault::load_opened(const std::filesystem::path& path) const {
  if (!key_) return std::optional<Opened>{};

  auto fail = [&](VaultError error) -> tl::expected<std::optional<Opened>, VaultError> {
    remember_unreadable(path, error);
    return tl::unexpected(std::move(error));
  };

  if (auto opened = open_written_in_place(path, key_->view())) {
    forget_unreadable(path);
    return std::optional<Opened>{std::move(*opened)};
  }
  auto text = util::read_file_if_exists(path, MAX_VAULT_FILE_BYTES);
  if (!text) {
    return fail(VaultError{VaultError::Kind::Io, path, system_text(text.error()), VaultError::Op::Read,
                           text.error().code});
  }
  if (!*text) {
    forget_unreadable(path);
    return std::optional<Opened>{};
  }

  // The fields are read in place from the text as written; any other form
  // is read into an envelope of its own, which the fields then point into.
  EnvelopeText envelope_text;
  tl::expected<Envelope, JsonError> envelope = tl::unexpected(JsonError{});
  if (auto written = read_written_envelope(**text)) {
    envelope_text = *written;
  } else {
    auto parsed = util::json::parse_strict(**text);
    if (!parsed) return fail(detail::damaged(path, parsed.error().message));
    envelope = Envelope::from_json(*parsed);
    if (!envelope) return fail(detail::damaged(path, envelope.error().message));
    envelope_text = {envelope->v, envelope->nonce, envelope->ciphertext};
  }

  auto nonce = util::base64_decode(envelope_text.nonce);
  if (!nonce) return fail(detail::damaged(path, base64_refusal(envelope_text.nonce, nonce.error())));
  auto ciphertext = util::base64_decode(envelope_text.ciphertext);
  if (!ciphertext) {
    return fail(detail::damaged(path, base64_refusal(envelope_text.ciphertext, ciphertext.error())));
  }
  if (envelope_text.v != FORMAT_VERSION || nonce->size() != util::XCHACHA_NONCE) {
    return fail(detail::damaged(path, "unsupported format"));
  }

  auto plaintext = util::xchacha_open(key_->view(), *nonce, *ciphertext);
  if (!plaintext) {
    return fail(VaultError{VaultError::Kind::Undecryptable, path, {}, VaultError::Op::Read, {}});
  }
  Opened opened;
  opened.plaintext = std::move(*plaintext);
  std::copy(nonce->begin(), nonce->end(), opened.nonce.begin());
  opened.file_bytes = (*text)->size();
  forget_unreadable(path);
  return std::optional<Opened>{std::move(opened)};
}

tl::expected<std::optional<Json>, VaultError> Vault::load_json(const std::filesystem::path& path) const {
  auto opened = load_opened(path);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<Json>{};
  auto value = util::json::parse_strict(util::as_chars((*opened)->plaintext.view()));
  if (!value) {
    auto error = detail::damaged(path, value.error().message);
    remember_unreadable(path, error);
    return tl::unexpected(std::move(error));
  }
  forget_unreadable(path);
  return std::optional<Json>{std::move(*value)};
}

tl::expected<void, VaultError> Vault::save_json(const std::filesystem::path& path,
                                                const OrderedJson& value) const {
  if (!key_) return {};
  return save_text(path, util::json::dump_compact(value));
}

tl::expected<void, VaultError> Vault::save_text(const std::filesystem::path& path, std::string plaintext) const {
  if (!key_) {
    wipe(plaintext);
    return {};
  }
  auto saved = save_text_under(path, std::move(plaintext), util::random_array<util::XCHACHA_NONCE>());
  if (!saved) return tl::unexpected(std::move(saved.error()));
  return {};
}

tl::expected<std::uint64_t, VaultError> Vault::save_text_under(const std::filesystem::path& path,
                                                               std::string plaintext,
                                                               const util::ByteArray<24>& nonce) const {
  if (!key_) {
    wipe(plaintext);
    return 0;
  }

  if (unreadable_) {
    std::lock_guard lock(unreadable_->mutex);
    if (auto found = unreadable_->reasons.find(normal(path)); found != unreadable_->reasons.end()) {
      wipe(plaintext);
      VaultError refused{VaultError::Kind::Refused, path, found->second, VaultError::Op::Write, {}};
      VORN_LOG_ERROR(VAULT_LOG_TARGET, "not overwriting a vault file that could not be read path={} err={}",
                     path.string(), found->second);
      return tl::unexpected(std::move(refused));
    }
  }

  const util::Bytes sealed = util::xchacha_seal(key_->view(), nonce, util::as_bytes(plaintext));
  wipe(plaintext);

  // The compact text of Envelope::to_json(), written directly: Base64 needs
  // no escapes, and a large vault is not copied once more into a JSON value.
  const std::string nonce_text = util::base64_encode(nonce);
  const std::string sealed_text = util::base64_encode(sealed);
  std::string text;
  text.reserve(sealed_text.size() + nonce_text.size() + 40);
  text += "{\"v\":";
  text += std::to_string(FORMAT_VERSION);
  text += ",\"nonce\":\"";
  text += nonce_text;
  text += "\",\"ciphertext\":\"";
  text += sealed_text;
  text += "\"}";

  util::AtomicWriteOptions options;
  options.create_parents = true;
  options.mode = 0600;
  if (auto written = util::write_atomic(path, text, options); !written) {
    return tl::unexpected(VaultError{VaultError::Kind::Io, path, system_text(written.error()),
                                     VaultError::Op::Write, written.error().code});
  }
  return static_cast<std::uint64_t>(text.size());
}

}  // namespace vorn::app::vault
