#pragma once

// The hub's document store: the profile documents that names publish through
// this hub, served by their commitment.
//
// On disk, under the hub's data folder:
//   index.json             which commitments each name published, newest first
//   docs/<commitment>.json  a document's canonical bytes, named by their BLAKE3
//                           hash in lowercase hex
// Every document served is held in memory as its canonical bytes alone (about
// the documents' own size), so serving by commitment never touches the disk,
// hashes or serialises; its tree is parsed from them when a caller asks for
// it. At open, each listed file is read back (on a few threads) and served
// only when it parses as a JSON object whose canonical bytes still hash to
// its name.
//
// The store takes no lock of its own: the hub keeps it behind one
// util::FairSharedMutex, every lookup under the shared one. A publication
// changes memory under the exclusive lock only for as long as that takes;
// writing its document file and the index happens outside it, with
// publications kept one at a time by the hub (Hub::publish), so the readers
// are never stopped for the index's write.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace vorn::hub {

// The most commitments one name's list keeps; older ones are evicted.
inline constexpr std::size_t MAX_ENTRIES_PER_NAME = 8;
// Documents that lookups of names hosted elsewhere are remembered only while
// the store holds fewer documents than this.
inline constexpr std::size_t MAX_REMEMBERED_DOCUMENTS = 50000;
// Threads that read and check the documents at open.
inline constexpr std::size_t LOAD_THREADS = 4;

// A document as the store serves it.
struct StoredDocument {
  // profile::canonical_bytes of the document: the bytes whose BLAKE3 hash is
  // its commitment, made once when the document entered the store.
  std::string canonical;

  // The document itself, parsed from its canonical bytes.
  util::json::Json document() const;
};

// A document file written and waiting to be entered into the store.
struct WrittenDocument {
  std::string commitment;
  std::string canonical;
};

class Store {
 public:
  // Opens the store on the hub's data folder: creates docs/ (with any
  // missing parents) and loads the index and every document it lists.
  // An index.json that exists but cannot be used is moved aside to
  // index.json.corrupt and the store starts with an empty index; index
  // entries that are not 64 lowercase hex digits are dropped, and listed
  // files that are unreadable, too large or no longer hash to their name are
  // not served; both with the warning "skipping unreadable or altered
  // document". Fails only when docs/ cannot be made.
  static tl::expected<Store, util::FileError> open(const std::filesystem::path& data_dir);

  // Opens the store with its index alone, for a caller that checks the
  // listed documents later while it serves (a hub of many documents):
  // every listed commitment is unchecked, and is found only once admitted.
  static tl::expected<Store, util::FileError> open_index(const std::filesystem::path& data_dir);
  // The listed commitments not yet checked.
  std::vector<std::string> unchecked() const;
  // Whether the commitment is listed and not yet checked: whether it may
  // still be found once the check is done.
  bool checking(std::string_view commitment) const { return unchecked_.contains(commitment); }
  // Reads and checks one listed document: its canonical bytes, or none when
  // its file is unreadable, too large or no longer hashes to its name.
  // Reads only the file (no lock needed).
  std::optional<std::string> check_document(std::string_view commitment) const;
  // Admits what check_document gave for the commitment (under the
  // exclusive lock): a document still listed and not entered meanwhile is
  // served from now on; one that failed its check is skipped with the
  // warning "skipping unreadable or altered document".
  void admit(const std::string& commitment, std::optional<std::string> canonical);
  // Once everything is admitted (with publications held back and readers
  // let in): removes the temporary files of writes cut short and, when an
  // index was read, the documents it does not list.
  void finish_check() { remove_strays(indexed_); }

  // Stores a document published under `name` (taken exactly as given) and
  // gives its commitment as 64 lowercase hex digits. The commitment moves to
  // the front of the name's list; entries beyond MAX_ENTRIES_PER_NAME are
  // evicted, and an evicted document that no other name lists is dropped and
  // its file deleted. Fails when the document file cannot be written (the
  // store is then unchanged) or the index cannot be written (the store keeps
  // the change in memory and the next successful put writes the index
  // whole). Clients are told only the error's code, never its paths.
  // The three steps below, one after the other.
  tl::expected<std::string, util::FileError> put(std::string_view name, const util::json::Json& document);

  // A publication in three steps, for a caller that keeps the store behind
  // a lock and runs one publication at a time:
  // 1. writes the document's file (no lock needed: no reader reads files);
  tl::expected<WrittenDocument, util::FileError> write_document(const util::json::Json& document) const;
  // 2. enters it under the name (under the exclusive lock): memory only, in
  //    time bounded by the name's list, whatever the store holds;
  void enter(std::string_view name, WrittenDocument written);
  // 3. writes the whole index, in time linear in what it lists, and deletes
  //    the files of documents evicted since the last index written. Reads
  //    only what steps 1 and 2 change, so lookups may run meanwhile.
  tl::expected<void, util::FileError> write_index();

  // The name's newest document, or nullptr when the name published none or
  // its newest file was not usable at open (older entries are not tried).
  // Valid until the store next changes.
  const StoredDocument* latest(std::string_view name) const;

  // The document held under a commitment (64 lowercase hex digits), or
  // nullptr. Valid until the store next changes.
  const StoredDocument* find(std::string_view commitment) const;

  // Keeps a verified document of a name hosted elsewhere, in memory only,
  // while the store holds fewer than MAX_REMEMBERED_DOCUMENTS documents and
  // nothing under that commitment; it is listed under no name and gone after
  // a restart. A document that does not hash to `commitment` is not kept.
  // Gives whether it was kept.
  bool remember(std::string_view commitment, util::json::Json document);

  // The commitments listed under the name, newest first.
  std::span<const std::string> published(std::string_view name) const;

  // How many documents are held, stored and remembered.
  std::size_t size() const { return docs_.size(); }

  const std::filesystem::path& data_dir() const { return dir_; }

 private:
  explicit Store(std::filesystem::path dir);

  std::filesystem::path doc_path(std::string_view commitment) const;
  // Whether an index was read.
  bool load_index();
  // Removes the temporary files of writes cut short and, when an index was
  // read, the documents it does not list.
  void remove_strays(bool indexed);
  // Reads and checks every listed document, on up to LOAD_THREADS threads.
  void load_documents();
  // Adds or removes one listing of a commitment.
  void listed(const std::string& commitment);
  void unlisted(const std::string& commitment);

  std::filesystem::path dir_;
  // Whether an index was read at open.
  bool indexed_ = false;
  // Listed commitments whose documents are not checked yet (open_index).
  std::set<std::string, std::less<>> unchecked_;
  std::map<std::string, StoredDocument, std::less<>> docs_;
  std::map<std::string, std::vector<std::string>, std::less<>> names_;
  // How many list entries name each commitment.
  std::map<std::string, std::size_t, std::less<>> listings_;
  // Files of evicted documents whose deletion waits for an index on disk that
  // no longer lists them, so a crash never leaves an index naming a deleted
  // file.
  std::vector<std::string> unlinked_;
};

}  // namespace vorn::hub
