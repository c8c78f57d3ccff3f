#include "hub/mailbox.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/hub/texts.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;
using core::hub::HubError;
using core::hub::Waiting;

namespace {

constexpr std::string_view LOG_TARGET = "vorn_hub::mailbox";
constexpr std::uint64_t MS_PER_DAY = 86400000;
constexpr std::size_t ID_LENGTH = 32;

// The largest envelope file read back. A deposit reaches the hub in a request
// of at most 2 MiB, so every file the store wrote is far below this.
constexpr std::uint64_t MAX_FILE_BYTES = 16 * 1024 * 1024;

bool is_envelope_file(const fs::path& path) { return path.extension() == ".json"; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every envelope file of the folder, in no particular order; a folder that
// is missing or cannot be read has none, and entries that cannot be read are
// passed over.
std::vector<fs::path> envelope_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_envelope_file(it->path())) files.push_back(it->path());
  }
  return files;
}

// The envelope a file holds, or none when it cannot be read or parsed.
std::optional<Waiting> read_envelope(const fs::path& path) {
  const auto text = util::read_file(path, MAX_FILE_BYTES);
  if (!text) return std::nullopt;
  auto item = Waiting::from_json_text(*text);
  if (!item) return std::nullopt;
  return std::move(*item);
}

void delete_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

MailError message(std::string text) { return MailError{MailError::Message{std::move(text)}}; }

}  // namespace

std::string MailError::display() const {
  return std::visit(
      util::Overloaded{
          [](const Message& e) { return e.text; },
          [](const Full& e) {
            return fmt::format("{}'s mailbox here is full ({} envelopes); try again once they collect", e.name,
                               e.count);
          },
          [](const Io& e) { return fmt::format("cannot store it: {}", e.code.message()); },
      },
      value);
}

// ---- Mailboxes -------------------------------------------------------------

Mailboxes::Mailboxes(fs::path root, std::uint64_t retention_days) : root_(std::move(root)) {
  const bool overflows = retention_days > std::numeric_limits<std::uint64_t>::max() / MS_PER_DAY;
  if (retention_days != 0 && !overflows) retention_ms_ = retention_days * MS_PER_DAY;
}

fs::path Mailboxes::box_dir(std::string_view name) const {
  const auto key = core::hub::mailbox_hash(name).value_or(bitnames::BitNameHash::of(name));
  return root_ / key.to_hex();
}

bool Mailboxes::live(std::uint64_t stored_at_ms, std::uint64_t now_ms) const {
  if (!retention_ms_) return true;
  const std::uint64_t age = now_ms > stored_at_ms ? now_ms - stored_at_ms : 0;
  return age <= *retention_ms_;
}

std::mutex& Mailboxes::lock_for(const fs::path& folder) {
  return locks_[std::hash<std::string>{}(folder.filename().string()) % locks_.size()];
}

tl::expected<std::string, MailError> Mailboxes::put(std::string_view to, std::string_view from,
                                                    std::string_view armored, std::uint64_t sent_at_ms,
                                                    std::optional<std::string_view> attachment,
                                                    std::uint64_t now_ms) {
  const std::uint64_t size = armored.size() + (attachment ? attachment->size() : 0);
  if (size > MAX_ENVELOPE_BYTES) {
    return tl::unexpected(message(fmt::format("the message is too large ({} bytes, limit {})", size, MAX_ENVELOPE_BYTES)));
  }

  const fs::path folder = box_dir(to);
  const std::lock_guard guard(lock_for(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(MailError{MailError::Io{ec}});

  std::string id = core::hub::envelope_id(armored, sent_at_ms, attachment);
  const fs::path path = folder / (id + ".json");
  if (fs::exists(fs::symlink_status(path, ec))) return id;

  std::uint64_t count = 0;
  for (const fs::path& file : envelope_files(folder)) {
    const auto item = read_envelope(file);
    if (item && live(item->stored_at_ms, now_ms)) {
      ++count;
    } else {
      delete_quietly(file);
    }
  }
  if (count >= MAX_ENVELOPES_PER_NAME) return tl::unexpected(MailError{MailError::Full{std::string(to), count}});

  const Waiting item{.id = id,
                     .from = std::string(from),
                     .armored = std::string(armored),
                     .sent_at_ms = sent_at_ms,
                     .stored_at_ms = now_ms,
                     .attachment = attachment ? std::optional<std::string>(*attachment) : std::nullopt};
  if (auto written = util::write_atomic(path, item.to_json_text()); !written) {
    return tl::unexpected(MailError{MailError::Io{written.error().code}});
  }
  return id;
}

std::vector<Waiting> Mailboxes::list(std::string_view name, std::uint64_t now_ms) {
  const fs::path folder = box_dir(name);
  const std::lock_guard guard(lock_for(folder));

  std::vector<Waiting> kept;
  for (const fs::path& file : envelope_files(folder)) {
    auto item = read_envelope(file);
    if (!item) {
      VORN_LOG_WARN(LOG_TARGET, "removing an unreadable envelope path={}", file.string());
      delete_quietly(file);
    } else if (!live(item->stored_at_ms, now_ms)) {
      delete_quietly(file);
    } else {
      kept.push_back(std::move(*item));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Waiting& a, const Waiting& b) {
    return std::tie(a.stored_at_ms, a.id) < std::tie(b.stored_at_ms, b.id);
  });

  std::size_t bytes = 0;
  std::size_t fit = 0;
  for (; fit < kept.size(); ++fit) {
    bytes += kept[fit].to_json_text().size();
    if (fit > 0 && bytes > MAX_FETCH_BYTES) break;
  }
  kept.resize(fit);
  return kept;
}

std::uint64_t Mailboxes::remove(std::string_view name, std::span<const std::string> ids) {
  const fs::path folder = box_dir(name);
  const std::lock_guard guard(lock_for(folder));

  std::uint64_t removed = 0;
  for (const std::string& id : ids) {
    if (id.size() != ID_LENGTH || !std::all_of(id.begin(), id.end(), is_hex_digit)) continue;
    std::error_code ec;
    if (fs::remove(folder / (id + ".json"), ec)) ++removed;
  }
  return removed;
}

// ---- authorize -------------------------------------------------------------

namespace mailbox {

tl::expected<void, MailError> authorize(const bitnames::RpcClient& node, std::string_view name,
                                        std::string_view message_text, std::string_view signature,
                                        std::uint64_t at_ms, std::uint64_t now_ms) {
  const std::uint64_t skew = now_ms > at_ms ? now_ms - at_ms : at_ms - now_ms;
  if (skew > CLOCK_WINDOW_MS) {
    return tl::unexpected(message("that request is too old (or your clock is wrong); sign a fresh one"));
  }
  const auto parsed = bitnames::Signature::parse(signature);
  if (!parsed) return tl::unexpected(message(parsed.error().display()));

  const auto cannot_check = [](const HubError& error) {
    return tl::unexpected(message("cannot check the signature: " + error.display()));
  };
  const auto hash = core::hub::mailbox_hash(name);
  if (!hash) return cannot_check(hash.error());
  const auto record = node.bitname_data(*hash);
  if (!record) return cannot_check(HubError{HubError::Rpc{record.error()}});
  if (!*record) return cannot_check(HubError{HubError::UnknownName{std::string(name)}});
  const auto& key = (*record)->signing_pubkey;
  if (!key) return cannot_check(HubError{HubError::NoSigningKey{std::string(name)}});

  const auto verdict = node.verify_signature(*parsed, *key, bitnames::SigningDomain::Arbitrary, message_text);
  if (!verdict) return cannot_check(HubError{HubError::Rpc{verdict.error()}});
  if (!*verdict) {
    return tl::unexpected(message(fmt::format("the signature isn't from `{}`'s current signing key", name)));
  }
  return {};
}

}  // namespace mailbox

}  // namespace vorn::hub
