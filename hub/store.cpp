#include "hub/store.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "hub/files.hpp"
#include "util/blake3.hpp"
#include "util/log.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;
using util::json::Json;

namespace {

constexpr std::string_view STORE_LOG_TARGET = "vorn_hub";
constexpr std::string_view SKIPPING = "skipping unreadable or altered document";
constexpr std::size_t COMMITMENT_LENGTH = 64;

// The largest index.json read back: room for about a hundred thousand names
// with full lists.
constexpr std::uint64_t MAX_INDEX_BYTES = 64 * 1024 * 1024;

bool is_commitment(std::string_view text) {
  return text.size() == COMMITMENT_LENGTH &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The commitment of canonical bytes: their BLAKE3 hash in lowercase hex, as
// profile::commitment_of gives it for the document they were made from.
// Takes the folder from other local users, also when an earlier run made it
// with wider permissions.
void tighten(const fs::path& folder) {
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

std::string commitment_of_canonical(std::string_view canonical) { return util::blake3_hex(canonical); }

// The index file's names, or none when the text is not an index: an object
// whose "names" maps each name to a list of texts. Other members are ignored.
std::optional<std::map<std::string, std::vector<std::string>, std::less<>>> parse_index(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto names = value->find("names");
  if (names == value->end() || !names->is_object()) return std::nullopt;

  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& [name, list] : names->items()) {
    auto commitments = util::json::decode<std::vector<std::string>>(list);
    if (!commitments) return std::nullopt;
    out.emplace(name, std::move(*commitments));
  }
  return out;
}

// The index as pretty JSON with an indent of two spaces and no final line
// end, written straight from the names (already in the map's order): time
// and memory linear in what it lists.
std::string index_text(const std::map<std::string, std::vector<std::string>, std::less<>>& names) {
  if (names.empty()) return "{\n  \"names\": {}\n}";
  std::size_t size = 32;
  for (const auto& [name, commitments] : names) size += name.size() + 16 + commitments.size() * (COMMITMENT_LENGTH + 10);
  std::string out;
  out.reserve(size);
  out += "{\n  \"names\": {";
  bool first_name = true;
  for (const auto& [name, commitments] : names) {
    out += first_name ? "\n    " : ",\n    ";
    first_name = false;
    out += util::json::dump_compact(Json(name));
    if (commitments.empty()) {
      out += ": []";
      continue;
    }
    out += ": [";
    bool first = true;
    for (const std::string& commitment : commitments) {
      out += first ? "\n      " : ",\n      ";
      first = false;
      out += util::json::dump_compact(Json(commitment));
    }
    out += "\n    ]";
  }
  out += "\n  }\n}";
  return out;
}

// The document in `path`, when it still is what its name says: a JSON object
// (read with the documents' number rule) whose canonical bytes hash to
// `commitment`. Gives its canonical bytes: the file's own when they are (as
// the store writes them), read before the tree that checks them, so that
// what stays lies in memory ahead of what goes.
std::optional<std::string> verified_document(const fs::path& path, std::string_view commitment) {
  auto bytes = util::read_file(path, core::profile::MAX_DOCUMENT_BYTES);
  if (!bytes) return std::nullopt;
  auto parsed = util::json::parse_strict(*bytes, core::profile::DOCUMENT_PARSE_OPTIONS);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string canonical = core::profile::canonical_bytes(*parsed);
  if (commitment_of_canonical(canonical) != commitment) return std::nullopt;
  if (canonical == *bytes) return std::move(*bytes);
  return canonical;
}

}  // namespace

Store::Store(fs::path dir) : dir_(std::move(dir)) {}

tl::expected<Store, util::FileError> Store::open(const fs::path& data_dir) {
  auto store = open_index(data_dir);
  if (!store) return store;
  store->unchecked_.clear();
  store->load_documents();
  store->remove_strays(store->indexed_);
  return store;
}

tl::expected<Store, util::FileError> Store::open_index(const fs::path& data_dir) {
  const fs::path docs = data_dir / "docs";
  if (auto made = util::create_folders(docs, HUB_FOLDER_MODE); !made) {
    const std::error_code ec = made.error().code;
    return tl::unexpected(util::FileError{fmt::format("cannot create folder {}: {}", docs.string(), ec.message()), ec});
  }
  tighten(data_dir);
  tighten(docs);
  Store store(data_dir);
  store.indexed_ = store.load_index();
  for (const auto& [commitment, count] : store.listings_) {
    (void)count;
    store.unchecked_.emplace_hint(store.unchecked_.end(), commitment);
  }
  return store;
}

std::vector<std::string> Store::unchecked() const { return {unchecked_.begin(), unchecked_.end()}; }

std::optional<std::string> Store::check_document(std::string_view commitment) const {
  return verified_document(doc_path(commitment), commitment);
}

void Store::admit(const std::string& commitment, std::optional<std::string> canonical) {
  unchecked_.erase(commitment);
  // A publication may have entered it meanwhile, or evicted it.
  if (!listings_.contains(commitment) || docs_.contains(commitment)) return;
  if (!canonical) {
    VORN_LOG_WARN(STORE_LOG_TARGET, "{} path={}", SKIPPING, doc_path(commitment).string());
    return;
  }
  docs_.emplace(commitment, StoredDocument{std::move(*canonical)});
}

fs::path Store::doc_path(std::string_view commitment) const {
  return dir_ / "docs" / (std::string(commitment) + ".json");
}

bool Store::load_index() {
  const fs::path path = dir_ / "index.json";
  auto text = util::read_file_if_exists(path, MAX_INDEX_BYTES);
  if (text && !*text) return false;  // no index yet

  auto names = text ? parse_index(**text) : std::nullopt;
  if (!names) {
    // An index that cannot be used is kept for its owner to look at; the
    // next publication writes a new one.
    if (auto moved = util::move_aside(path, ".corrupt"); !moved) {
      VORN_LOG_WARN(STORE_LOG_TARGET, "cannot move an unreadable index aside path={} error={}", path.string(),
                    moved.error().code.message());
    }
    return false;
  }

  for (auto& [name, commitments] : *names) {
    // An entry names a file under docs/ only when it is a commitment's hex.
    const auto bad = std::remove_if(commitments.begin(), commitments.end(),
                                    [](const std::string& entry) { return !is_commitment(entry); });
    if (bad != commitments.end()) {
      VORN_LOG_WARN(STORE_LOG_TARGET, "{} path={}", SKIPPING, path.string());
      commitments.erase(bad, commitments.end());
    }
    for (const std::string& commitment : commitments) listed(commitment);
  }
  names_ = std::move(*names);
  return true;
}

void Store::remove_strays(bool indexed) {
  // A write cut short (a stop or a crash) leaves its temporary file, which
  // nothing reads; a publication cut short between its document and the
  // index leaves a document no name lists. Documents are judged only against
  // an index that was read: without one they stay for their owner.
  const auto remove = [](const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(dir_ / "index.tmp", ec))) remove(dir_ / "index.tmp");
  std::vector<fs::path> strays;
  fs::directory_iterator it(dir_ / "docs", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!it->is_regular_file(ec)) continue;
    const std::string stem = path.stem().string();
    if (path.extension() == ".tmp" && is_commitment(stem)) {
      strays.push_back(path);
    } else if (indexed && path.extension() == ".json" && is_commitment(stem) && !listings_.contains(stem)) {
      strays.push_back(path);
    }
  }
  for (const fs::path& path : strays) remove(path);
}

void Store::load_documents() {
  // Each thread checks every LOAD_THREADS-th listed commitment into its own
  // slots; the trees parsed for the check are dropped at once, so what stays
  // is the canonical bytes alone.
  std::vector<const std::string*> listed;
  listed.reserve(listings_.size());
  for (const auto& [commitment, count] : listings_) {
    (void)count;
    listed.push_back(&commitment);
  }
  std::vector<std::optional<std::string>> loaded(listed.size());
  const std::size_t threads = std::clamp<std::size_t>(listed.size() / 64, 1, LOAD_THREADS);
  const auto check = [&](std::size_t first) {
    for (std::size_t k = first; k < listed.size(); k += threads) {
      loaded[k] = verified_document(doc_path(*listed[k]), *listed[k]);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(check, t);
  check(0);
  for (auto& worker : workers) worker.join();

  for (std::size_t k = 0; k < listed.size(); ++k) {
    if (!loaded[k]) {
      VORN_LOG_WARN(STORE_LOG_TARGET, "{} path={}", SKIPPING, doc_path(*listed[k]).string());
      continue;
    }
    docs_.emplace_hint(docs_.end(), *listed[k], StoredDocument{std::move(*loaded[k])});
  }
}

void Store::listed(const std::string& commitment) { ++listings_[commitment]; }

void Store::unlisted(const std::string& commitment) {
  const auto it = listings_.find(commitment);
  if (it != listings_.end() && --it->second == 0) listings_.erase(it);
}

tl::expected<std::string, util::FileError> Store::put(std::string_view name, const Json& document) {
  auto written = write_document(document);
  if (!written) return tl::unexpected(std::move(written.error()));
  std::string commitment = written->commitment;
  enter(name, std::move(*written));
  if (auto index = write_index(); !index) return tl::unexpected(std::move(index.error()));
  return commitment;
}

tl::expected<WrittenDocument, util::FileError> Store::write_document(const Json& document) const {
  std::string canonical = core::profile::canonical_bytes(document);
  std::string commitment = commitment_of_canonical(canonical);
  if (auto written = util::write_atomic(doc_path(commitment), canonical, HUB_WRITE); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return WrittenDocument{std::move(commitment), std::move(canonical)};
}

void Store::enter(std::string_view name, WrittenDocument written) {
  const std::string& commitment = written.commitment;
  docs_.insert_or_assign(commitment, StoredDocument{std::move(written.canonical)});

  auto& list = names_.try_emplace(std::string(name)).first->second;
  for (auto it = std::find(list.begin(), list.end(), commitment); it != list.end();
       it = std::find(list.begin(), list.end(), commitment)) {
    list.erase(it);
    unlisted(commitment);
  }
  list.insert(list.begin(), commitment);
  listed(commitment);

  while (list.size() > MAX_ENTRIES_PER_NAME) {
    std::string evicted = std::move(list.back());
    list.pop_back();
    unlisted(evicted);
    if (!listings_.contains(evicted)) {
      docs_.erase(evicted);
      unlinked_.push_back(std::move(evicted));
    }
  }
}

tl::expected<void, util::FileError> Store::write_index() {
  if (auto written = util::write_atomic(dir_ / "index.json", index_text(names_), HUB_WRITE); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  // The index on disk no longer lists the evicted documents, so their files
  // can go, unless one was published again meanwhile.
  for (const std::string& evicted : unlinked_) {
    if (listings_.contains(evicted)) continue;
    std::error_code ignored;
    fs::remove(doc_path(evicted), ignored);
  }
  unlinked_.clear();
  return {};
}

const StoredDocument* Store::latest(std::string_view name) const {
  const auto it = names_.find(name);
  if (it == names_.end() || it->second.empty()) return nullptr;
  return find(it->second.front());
}

const StoredDocument* Store::find(std::string_view commitment) const {
  const auto it = docs_.find(commitment);
  return it == docs_.end() ? nullptr : &it->second;
}

bool Store::remember(std::string_view commitment, Json document) {
  if (docs_.size() >= MAX_REMEMBERED_DOCUMENTS || docs_.contains(commitment)) return false;
  if (!document.is_object()) return false;
  std::string canonical = core::profile::canonical_bytes(document);
  if (commitment_of_canonical(canonical) != commitment) return false;
  docs_.emplace(std::string(commitment), StoredDocument{std::move(canonical)});
  return true;
}

Json StoredDocument::document() const {
  // The bytes were made from an object by canonical_bytes and read back with
  // the same rule, so they parse; an object in any case.
  auto parsed = util::json::parse_strict(canonical, core::profile::DOCUMENT_PARSE_OPTIONS);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

std::span<const std::string> Store::published(std::string_view name) const {
  const auto it = names_.find(name);
  if (it == names_.end()) return {};
  return it->second;
}

}  // namespace vorn::hub
