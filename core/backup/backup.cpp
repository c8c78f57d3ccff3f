/*
 * Seals a bundle of names, contacts and chat history under a passphrase, opens such files again
 * and folds an opened bundle into the local data. Sealing turns the bundle into JSON, encrypts
 * that and puts a readable header in front; opening goes the same way backwards and checks each
 * layer before it touches the next. Both get their key from derive(), which on opening takes its
 * salt and settings from the header. The functions for a single key reuse this path by carrying
 * the key as Base64 in the list of own names. Plaintext JSON is overwritten as soon as it has been
 * used.
 */
#include "core/backup/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/json_read.hpp"
#include "core/notepad/name.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::backup {

using util::ByteView;
using util::Bytes;
using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

constexpr std::size_t PREFIX_BYTES = MAGIC.size() + 4;  // magic and header length
constexpr std::string_view EMPTY_PASSPHRASE =
    "Choose a passphrase. Without one there is nothing protecting the file.";

BackupError unusable(std::string_view reason) {
  return BackupError::damaged(fmt::format("unusable key settings: {}", reason));
}

// Overwrites every string value inside a JSON value, so that the text of a
// bundle (messages, notes, a sealed key) does not linger in freed memory.
// Object keys cannot be written through; they are names, not secrets.
template <class BasicJson>
void wipe_strings(BasicJson& value) {
  if (value.is_string()) {
    // A reference to the stored string, so that the zeros land in the JSON value itself and not in
    // a copy.
    auto& text = value.template get_ref<std::string&>();
    util::detail::secure_zero(text.data(), text.size());
  } else if (value.is_structured()) {
    // Iterating over an object gives its member values, so one loop serves objects and arrays.
    // Numbers, booleans and null fall through both branches unchanged.
    for (auto& element : value) wipe_strings(element);
  }
}

// The string keeps its length and holds zero bytes afterwards, so it must not be read as text
// again.
void wipe(std::string& text) { util::detail::secure_zero(text.data(), text.size()); }

// Most significant byte first, whatever the machine's own byte order: 258 is written as 00 00 01
// 02.
void put_u32_be(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Needs at least four bytes; the caller checks that. Each byte is widened to 32 unsigned bits
// before the shift, because it would otherwise be promoted to a signed int, whose sign bit a first
// byte of 0x80 or more would reach.
std::uint32_t get_u32_be(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// The backup's name as it would be typed, or nullopt when it is not usable.
// A backup holds names this app kept, so they are read by the stored rule.
std::optional<std::string> cleaned(std::string_view name) {
  auto clean = notepad::clean_stored_name(name);
  if (!clean) return std::nullopt;
  return std::string(*clean);
}

}  // namespace

// ---- records ---------------------------------------------------------------

OrderedJson Header::to_json() const {
  // The order of these assignments is the order of the keys in the file.
  OrderedJson out = OrderedJson::object();
  out["v"] = v;
  out["salt"] = salt;
  out["nonce"] = nonce;
  out["memory_kib"] = memory_kib;
  out["iterations"] = iterations;
  out["lanes"] = lanes;
  return out;
}

tl::expected<Header, JsonError> Header::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto record = record_fields(value, "struct Header",
                                    {"v", "salt", "nonce", "memory_kib", "iterations", "lanes"}, 6, storage);
  if (!record) return tl::unexpected(record.error());
  const util::json::ObjectReader fields(**record, "struct Header");

  Header header;
  JsonError error;
  // The && chain stops at the first field that cannot be read, so `error` describes that field and
  // the partly filled header is dropped.
  const bool read = read_into(fields.required<std::uint8_t>("v"), header.v, error) &&
                    read_into(fields.required<std::string>("salt"), header.salt, error) &&
                    read_into(fields.required<std::string>("nonce"), header.nonce, error) &&
                    read_into(fields.required<std::uint32_t>("memory_kib"), header.memory_kib, error) &&
                    read_into(fields.required<std::uint32_t>("iterations"), header.iterations, error) &&
                    read_into(fields.required<std::uint32_t>("lanes"), header.lanes, error);
  if (!read) return tl::unexpected(std::move(error));
  return header;
}

OrderedJson Bundle::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["exported_at_ms"] = exported_at_ms;
  out["own_names"] = own_names;
  out["contacts"] = contacts.to_json();
  out["history"] = history.to_json();
  return out;
}

tl::expected<Bundle, JsonError> Bundle::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto record =
      record_fields(value, "struct Bundle", {"exported_at_ms", "own_names", "contacts", "history"}, 1, storage);
  if (!record) return tl::unexpected(record.error());
  const util::json::ObjectReader fields(**record, "struct Bundle");

  // A missing key gives an empty book, but one that is present and malformed is an error. The
  // chain below calls this only once the fields before it have been read.
  const auto contacts = [&]() -> tl::expected<identity::AddressBook, JsonError> {
    const Json* item = fields.find("contacts");
    if (!item) return identity::AddressBook{};
    return identity::AddressBook::from_json(*item);
  };
  const auto history = [&]() -> tl::expected<chat::History, JsonError> {
    const Json* item = fields.find("history");
    if (!item) return chat::History{};
    return chat::History::from_json(*item);
  };

  Bundle bundle;
  JsonError error;
  const bool read =
      read_into(fields.required<std::uint64_t>("exported_at_ms"), bundle.exported_at_ms, error) &&
      read_into(fields.or_default<std::vector<std::string>>("own_names", {}), bundle.own_names, error) &&
      read_into(contacts(), bundle.contacts, error) && read_into(history(), bundle.history, error);
  if (!read) return tl::unexpected(std::move(error));
  return bundle;
}

OrderedJson Merged::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["contacts_added"] = contacts_added;
  out["contacts_kept"] = contacts_kept;
  out["names_added"] = names_added;
  out["conversations"] = conversations;
  out["messages_added"] = messages_added;
  return out;
}

// ---- key derivation --------------------------------------------------------

tl::expected<Key, BackupError> derive(std::string_view passphrase, ByteView salt, std::uint32_t memory_kib,
                                      std::uint32_t iterations, std::uint32_t lanes) {
  // On opening, these numbers come from a header that nothing has authenticated yet, so they are
  // held to the bounds before the costly hash runs.
  if (auto refusal = key_settings_refusal(memory_kib, iterations, lanes)) return tl::unexpected(unusable(*refusal));

  const util::Argon2Params params{.memory_kib = memory_kib, .passes = iterations, .lanes = lanes};
  auto hashed = util::argon2id(passphrase, salt, params, Key::size());
  if (!hashed) return tl::unexpected(BackupError::damaged(hashed.error().message));
  // The fixed-size span requires exactly Key::size() bytes, which is the output length asked of
  // argon2id above.
  return Key(std::span<const std::uint8_t, Key::size()>(hashed->data(), Key::size()));
}

// ---- sealing and opening ---------------------------------------------------

tl::expected<Bytes, BackupError> seal(const Bundle& bundle, std::string_view passphrase) {
  if (util::is_blank(passphrase)) return tl::unexpected(BackupError::invalid(std::string(EMPTY_PASSPHRASE)));

  // A new salt for each call gives a new key each time, even for the same passphrase. Salt and
  // nonce are not secret; both go into the header, since open() cannot do without them.
  const auto salt = util::random_array<SALT_BYTES>();
  auto key = derive(passphrase, salt, SEAL_PARAMS.memory_kib, SEAL_PARAMS.passes, SEAL_PARAMS.lanes);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();

  OrderedJson value = bundle.to_json();
  std::string plaintext = util::json::dump_compact(value);
  Bytes ciphertext = util::xchacha_seal(key->view(), nonce, util::as_bytes(plaintext));
  // The dumped text and the JSON value are two separate plaintext copies, so each is wiped, and
  // only once the ciphertext exists. The caller's bundle is left as it is.
  wipe(plaintext);
  wipe_strings(value);

  // Only salt and nonce are set here. The format number and key settings come from the member
  // defaults, which must stay equal to the SEAL_PARAMS given to derive() above, or open() would
  // derive another key.
  Header header;
  header.salt = util::base64_encode(salt);
  header.nonce = util::base64_encode(nonce);
  const std::string header_text = util::json::dump_compact(header.to_json());

  Bytes file;
  file.reserve(PREFIX_BYTES + header_text.size() + ciphertext.size());
  file.insert(file.end(), MAGIC.begin(), MAGIC.end());
  // The length tells open() where the ciphertext starts: after the 12 prefix bytes, a header of
  // 120 bytes puts it at offset 132.
  put_u32_be(file, static_cast<std::uint32_t>(header_text.size()));
  file.insert(file.end(), header_text.begin(), header_text.end());
  file.insert(file.end(), ciphertext.begin(), ciphertext.end());
  return file;
}

tl::expected<Bundle, BackupError> open(ByteView file, std::string_view passphrase) {
  // The size is tested first because first() needs that many bytes. A file shorter than the magic
  // is therefore no backup, while one that has the magic but ends before the length field is a
  // damaged one.
  if (file.size() < MAGIC.size() || util::as_chars(file.first(MAGIC.size())) != MAGIC) {
    return tl::unexpected(BackupError::not_a_backup());
  }
  if (file.size() < PREFIX_BYTES) return tl::unexpected(BackupError::damaged("the header is cut short"));
  const std::uint32_t header_length = get_u32_be(file.subspan(MAGIC.size(), 4));
  // Subtracting cannot go below zero after the check above, whereas adding a large header length
  // to the prefix could overflow a 32-bit size_t. A file of 100 bytes leaves 88, so a stated
  // length of 89 is refused.
  if (file.size() - PREFIX_BYTES < header_length) {
    return tl::unexpected(BackupError::damaged("the header is cut short"));
  }

  auto header_json = util::json::parse_strict(util::as_chars(file.subspan(PREFIX_BYTES, header_length)));
  if (!header_json) return tl::unexpected(BackupError::damaged(header_json.error().message));
  auto header = Header::from_json(*header_json);
  if (!header) return tl::unexpected(BackupError::damaged(header.error().message));
  // Checked once all six fields have been read, so a header that lacks one of them is reported as
  // damaged whatever its format number.
  if (header->v != FORMAT_VERSION) return tl::unexpected(BackupError::newer_version(header->v));

  const auto salt = util::base64_decode(header->salt);
  if (!salt) return tl::unexpected(BackupError::damaged("the salt is damaged"));
  const auto nonce = util::base64_decode(header->nonce);
  if (!nonce) return tl::unexpected(BackupError::damaged("the nonce is damaged"));
  if (nonce->size() != util::XCHACHA_NONCE) return tl::unexpected(BackupError::damaged("the nonce is the wrong size"));

  // The settings are those of the file, not SEAL_PARAMS, so files sealed with other settings
  // within the bounds still open after the defaults change.
  auto key = derive(passphrase, *salt, header->memory_kib, header->iterations, header->lanes);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto plaintext = util::xchacha_open(key->view(), *nonce, file.subspan(PREFIX_BYTES + header_length));
  if (!plaintext) return tl::unexpected(BackupError::wrong_passphrase());

  // From here on the passphrase has proved right and the bytes are authenticated, so any fault
  // left lies in the sealed content and is reported as damage.
  auto value = util::json::parse_strict(util::as_chars(plaintext->view()));
  if (!value) return tl::unexpected(BackupError::damaged(value.error().message));
  auto bundle = Bundle::from_json(*value);
  // Done after the bundle has been read from the value and before the result is checked, so the
  // plaintext is wiped on success and on failure alike.
  wipe_strings(*value);
  if (!bundle) return tl::unexpected(BackupError::damaged(bundle.error().message));
  return std::move(*bundle);
}

// ---- merging ---------------------------------------------------------------

Merged merge(const Bundle& bundle, identity::AddressBook& book, chat::History& history,
             std::span<const std::string> own_names) {
  Merged merged;

  for (const auto& [key, contact] : bundle.contacts.contacts()) {
    const auto name = cleaned(key);
    if (!name) continue;
    // Looked up by the cleaned name, the one it would be filed under. If two names in the backup
    // clean to the same text, the first is added and the second counts as kept.
    if (book.get(*name)) {
      ++merged.contacts_kept;
      continue;
    }
    identity::Contact copy = contact;
    copy.name = *name;  // the book files a contact under its own name
    book.upsert(std::move(copy));
    ++merged.contacts_added;
  }
  for (const std::string& blocked : bundle.contacts.blocked()) {
    if (const auto name = cleaned(blocked)) book.block(*name);
  }
  for (const auto& [allowed, allowance] : bundle.contacts.allowed()) {
    const auto name = cleaned(allowed);
    // Without the look-up, the allowance from the backup would be passed on for a name that
    // already has a local one.
    if (name && !book.is_allowed(*name)) book.allow(*name, allowance);
  }
  for (const std::string& followed : bundle.contacts.followed()) {
    if (const auto name = cleaned(followed)) book.follow(*name, true);
  }

  for (const auto& [peer, conversation] : bundle.history.conversations()) {
    // add() skips messages already held, so the counts come from the length before and after. With
    // 10 messages here and 4 in the backup, 3 of them known, the length goes to 11: one message
    // added and one conversation counted. The unsigned difference relies on add() never shortening
    // a conversation.
    const std::size_t before = history.messages(peer).size();
    for (const chat::Message& message : conversation.messages) history.add(peer, message);
    const std::size_t after = history.messages(peer).size();
    if (after != before) ++merged.conversations;
    merged.messages_added += after - before;
  }
  // A pass of its own after all the adding, so that the messages just brought in are covered too.
  // It includes conversations that gained nothing.
  for (const auto& [peer, conversation] : bundle.history.conversations()) history.mark_read(peer);

  // One look-up per name, however many own names both sides hold.
  const std::unordered_set<std::string_view> known(own_names.begin(), own_names.end());
  // The names are only counted; storing them is left to the caller. The comparison is by exact
  // text, so `own_names` should hold names in their cleaned form. The set holds views into those
  // strings, which must stay unchanged during the call.
  for (const std::string& name : usable_own_names(bundle)) {
    if (!known.contains(name)) ++merged.names_added;
  }
  return merged;
}

// Nothing is merged here: two entries that clean to the same name both come back.
std::vector<std::string> usable_own_names(const Bundle& bundle) {
  std::vector<std::string> names;
  for (const std::string& name : bundle.own_names) {
    if (auto clean = cleaned(name)) names.push_back(std::move(*clean));
  }
  return names;
}

// ---- a single key ----------------------------------------------------------

tl::expected<Bytes, BackupError> wrap_key(const Key& key, std::string_view passphrase) {
  Bundle bundle;
  // Base64 because the list holds text that has to pass through JSON; 32 bytes become 44
  // characters.
  bundle.own_names.push_back(util::base64_encode(key.view()));
  auto file = seal(bundle, passphrase);
  // The result is held in `file` first, so that the encoded key is wiped whether or not sealing
  // worked.
  wipe(bundle.own_names.front());
  return file;
}

// Errors from open() pass through unchanged, so a wrong passphrase stays distinct from a file that
// opens but holds no usable key.
tl::expected<Key, BackupError> unwrap_key(ByteView file, std::string_view passphrase) {
  auto bundle = open(file, passphrase);
  if (!bundle) return tl::unexpected(std::move(bundle.error()));
  if (bundle->own_names.empty()) return tl::unexpected(BackupError::damaged("no key inside"));

  auto decoded = util::base64_decode(bundle->own_names.front());
  // Only the first entry is decoded, but all are wiped, and before the check below so that a
  // failed decode leaves none behind.
  for (std::string& name : bundle->own_names) wipe(name);
  if (!decoded) return tl::unexpected(BackupError::damaged("the key is damaged"));
  // Has to come before the decoded buffer is zeroed; in the other order the key would consist of
  // zeros.
  const util::SecretBytes bytes(*decoded);
  util::detail::secure_zero(decoded->data(), decoded->size());
  // The span below has a fixed size, so any other length must be turned away first.
  if (bytes.size() != Key::size()) return tl::unexpected(BackupError::damaged("the key is the wrong size"));
  return Key(std::span<const std::uint8_t, Key::size()>(bytes.data(), Key::size()));
}

}  // namespace vorn::core::backup
