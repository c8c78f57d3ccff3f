/*
 * Encrypts files into containers for one recipient and opens them again, in memory or on disk. A
 * container is a magic, a readable outer header with the wrapped file key, then a sealed payload
 * of inner header, content and tag. Both encrypting functions let prepare do the node calls first
 * and then run one cipher over the payload in order. Both opening functions use open_stream, which
 * reads from a ContainerSource and hands plaintext to a ContentSink before the tag is checked, so
 * what a sink holds counts only after open_stream succeeds.
 */
#include "core/files/container.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "bitnames-rpc/types.hpp"
#include "core/armor/armor.hpp"
#include "core/files/stream.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"

namespace vorn::core::files {
namespace fs = std::filesystem;
using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

// The width of the length in front of each header; put_u32 and get_u32 have to agree with it.
constexpr std::size_t LENGTH_BYTES = 4;

// Writes the highest byte first, as get_u32 reads it: 300 becomes 00 00 01 2C.
void put_u32(util::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Needs at least four bytes, which callers ensure. Each byte is widened to 32 bits unsigned before
// the shift, since a plain int could overflow when shifted by 24.
std::uint32_t get_u32(util::ByteView bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         std::uint32_t{bytes[3]};
}

void append(util::Bytes& out, util::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// ---- Headers --------------------------------------------------------------------

struct OuterHeader {
  // Outside the sealed payload, so it can be read without the file key; it is what the user is
  // told when the wallet doesn't hold the key.
  std::string recipient;
  // The public key the file key was wrapped for. Opening asks the node for this very key, not for
  // the one the recipient's name publishes by then.
  std::string key;
  // The Base64 text of the file key, encrypted by the node to `key`.
  std::string wrapped_key;
  std::string nonce_b64;

  OrderedJson to_json() const {
    return OrderedJson{{"recipient", recipient}, {"key", key}, {"wrapped_key", wrapped_key}, {"nonce_b64", nonce_b64}};
  }

  static tl::expected<OuterHeader, JsonError> from_json(const Json& json) {
    const ObjectReader reader(json, "struct OuterHeader");
    OuterHeader header;
    // Pairs each JSON key with the field it fills. The first missing or mistyped value ends the
    // reading, and the partly filled header is dropped with it.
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
  // The digest of the content in hex. It stands ahead of the content, so it must be known before
  // sealing starts.
  std::string blake3;
  // Sealing sets the three signature fields together or not at all.
  std::optional<std::string> signer;
  std::optional<std::string> signing_key;
  std::optional<std::string> signature;

  OrderedJson to_json() const {
    OrderedJson json{{"file_name", file_name}, {"size", size}, {"blake3", blake3}};
    // Absent fields are left out rather than written as null, so an unsigned container has just
    // the first three keys.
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
      // Unlike required, an absent key is no error here and leaves the field empty; a value that
      // can't be read as a string still fails the header.
      auto value = reader.optional<std::string>(key);
      if (!value) return tl::unexpected(std::move(value.error()));
      *field = std::move(*value);
    }
    return header;
  }
};

// Works for a type with a static from_json. Bad JSON and a header of the wrong shape both come
// back as damage to the container, with the parser's message.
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
  // The length is framed in 32 bits; without this limit the cast in append_framed could cut it and
  // the reader would split the container in the wrong place.
  if (json.size() > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(FileError::invalid("the file could not be encrypted"));
  }
  return json;
}

// Expects text that passed through header_json, whose limit makes the cast below lossless.
void append_framed(util::Bytes& out, std::string_view json) {
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  append(out, util::as_bytes(json));
}

// ---- Sealing --------------------------------------------------------------------------

// A container ready to be sealed: the node has been asked for everything.
struct Prepared {
  std::string outer_json;
  std::string inner_json;
  // Kept unwrapped only to start the cipher; the container carries it in wrapped form inside
  // outer_json.
  util::SecretArray<util::XCHACHA_KEY> file_key;
  util::ByteArray<util::XCHACHA_NONCE> nonce{};
  std::string recipient;
  std::optional<std::string> signer;
};

// Lookup, signing and key wrapping for content of `size` bytes with this
// digest, in that order, so a failed lookup or signing costs no wrapping call.
tl::expected<Prepared, FileError> prepare(Node& node, std::string_view recipient, std::string_view file_name,
                                          std::string digest, std::uint64_t size,
                                          std::optional<std::string_view> sign_as) {
  InnerHeader inner;
  inner.file_name = std::string(file_name);
  inner.size = size;
  inner.blake3 = std::move(digest);

  auto found = node.resolve(recipient);
  if (!found) return tl::unexpected(FileError::notepad(std::move(found.error())));
  // A name can exist without publishing an encryption key, and then there is nothing to wrap the
  // file key for.
  if (!found->encryption_key) {
    return tl::unexpected(
        FileError::notepad(notepad::NotepadError::not_published(found->name, notepad::PublishedKey::Encryption)));
  }

  Prepared prepared;
  if (sign_as) {
    // What is signed is a payload made from the digest alone. open_stream builds the same payload
    // from the inner header's blake3, so the two calls of signed_payload have to give the same
    // text for the same digest.
    auto signed_digest = node.sign(*sign_as, signed_payload(inner.blake3));
    if (!signed_digest) return tl::unexpected(FileError::notepad(std::move(signed_digest.error())));
    inner.signer = signed_digest->signer;
    inner.signing_key = signed_digest->verifying_key;
    inner.signature = extract_signature(signed_digest->armored);
    prepared.signer = std::move(signed_digest->signer);
  }

  // The inner header must be complete by now, signature included, because its final length counts
  // toward the total below.
  auto inner_json = header_json(inner.to_json());
  if (!inner_json) return tl::unexpected(std::move(inner_json.error()));
  prepared.inner_json = std::move(*inner_json);

  // Key and nonce are drawn anew for each container: encrypting two contents with the same pair
  // would use the same key stream for both.
  prepared.nonce = util::random_array<util::XCHACHA_NONCE>();
  util::random_bytes(std::span<std::uint8_t>(prepared.file_key.data(), prepared.file_key.size()));
  OuterHeader outer;
  {
    // The wallet call takes text, so the raw key is wrapped as Base64. The enclosing block ends
    // the life of this copy as soon as the call is done.
    const util::SecretBytes key_text(util::as_bytes(util::base64_encode(prepared.file_key.view())));
    auto wrapped = node.wrap(*found->encryption_key, util::as_chars(key_text.view()));
    if (!wrapped) return tl::unexpected(FileError::notepad(std::move(wrapped.error())));
    outer.wrapped_key = std::move(*wrapped);
  }
  outer.recipient = found->name;
  outer.key = *found->encryption_key;
  outer.nonce_b64 = util::base64_encode(prepared.nonce);
  auto outer_json = header_json(outer.to_json());
  if (!outer_json) return tl::unexpected(std::move(outer_json.error()));
  prepared.outer_json = std::move(*outer_json);

  // Counts what both encrypting functions write. With headers of 300 and 200 bytes, 1000 bytes of
  // content and a 16-byte tag it is 8 + 4 + 300 + 4 + 200 + 1000 + 16 = 1532. The sum is in 64
  // bits, and checking it here refuses an oversized file before any output is created.
  const std::uint64_t total = std::uint64_t{CONTAINER_MAGIC.size()} + LENGTH_BYTES + prepared.outer_json.size() +
                              LENGTH_BYTES + prepared.inner_json.size() + size + util::XCHACHA_TAG;
  if (total > MAX_CONTAINER_BYTES) {
    return tl::unexpected(FileError::invalid(
        fmt::format("The encrypted file would be larger than the {} bytes Vorn can open again.", MAX_CONTAINER_BYTES)));
  }
  // Moved only now, since the outer header needed its own copy of the name.
  prepared.recipient = std::move(found->name);
  return prepared;
}

// "VORNENC1", the outer header's length and the outer header: everything
// before the sealed payload.
util::Bytes container_head(const Prepared& prepared) {
  util::Bytes head;
  head.reserve(CONTAINER_MAGIC.size() + LENGTH_BYTES + prepared.outer_json.size());
  append(head, util::as_bytes(CONTAINER_MAGIC));
  append_framed(head, prepared.outer_json);
  return head;
}

// The stream returned carries state from one call to the next: inner header frame, content and
// finish must follow in just that order, or the container won't open.
tl::expected<util::XChaChaStream, FileError> start_sealing(const Prepared& prepared) {
  auto stream = util::XChaChaStream::start(util::XChaChaStream::Direction::Seal, prepared.file_key.view(),
                                           prepared.nonce);
  if (!stream) return tl::unexpected(FileError::invalid("the file could not be encrypted"));
  return std::move(*stream);
}

// ---- Opening --------------------------------------------------------------------------

// Where a container's bytes come from: read() fills the span and gives fewer
// bytes only at the end.
class ContainerSource {
 public:
  virtual ~ContainerSource() = default;
  // A short read is taken as the end by read_up_to and open_stream, so a source that returned less
  // in mid-stream would make a whole container look cut off.
  virtual tl::expected<std::size_t, FileError> read(std::span<std::uint8_t> into) = 0;
};

class MemorySource final : public ContainerSource {
 public:
  // Holds a view and copies nothing, so the bytes must outlive the source.
  explicit MemorySource(util::ByteView bytes) : rest_(bytes) {}
  tl::expected<std::size_t, FileError> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min(into.size(), rest_.size());
    std::copy_n(rest_.begin(), n, into.begin());
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  util::ByteView rest_;
};

class FileSource final : public ContainerSource {
 public:
  explicit FileSource(SourceFile& file) : file_(file) {}
  tl::expected<std::size_t, FileError> read(std::span<std::uint8_t> into) override { return file_.read(into); }

 private:
  SourceFile& file_;
};

// Where the content of a container goes as it is decrypted. Nothing it is
// given is authentic until the whole opening has succeeded.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  // Called once, just before the sealed payload is decrypted.
  virtual void begin() {}
  // Gets the content in order, in pieces whose borders mean nothing. It can't report an error; a
  // sink that can fail has to remember it.
  virtual void write(util::ByteView content) = 0;
};

// Up to `size` bytes; fewer when the source ends first. The buffer grows with
// what arrives, not with what a length field claims.
tl::expected<util::Bytes, FileError> read_up_to(ContainerSource& source, std::size_t size) {
  util::Bytes out;
  while (out.size() < size) {
    const std::size_t at = out.size();
    // Grows by one chunk at most per round, so a length field claiming gigabytes in a tiny file
    // costs a single chunk. If 10 bytes are wanted and 6 arrive, the buffer shrinks to 6 and the
    // loop ends; callers compare the size with what they asked for.
    const std::size_t wanted = std::min(size - at, CHUNK_BYTES);
    out.resize(at + wanted);
    auto got = source.read(std::span(out).subspan(at, wanted));
    if (!got) return tl::unexpected(std::move(got.error()));
    out.resize(at + *got);
    if (*got < wanted) break;
  }
  return out;
}

// The plaintext as it is decrypted: the inner header's length and the header
// are kept, the content goes to the sink and into the digest.
class PlaintextSplitter {
 public:
  explicit PlaintextSplitter(ContentSink& sink) : sink_(sink) {}

  // Chunk borders can fall anywhere, even inside the length, so each round takes what the current
  // part still lacks. For a 5-byte header fed as 2, 5 and 4 bytes: the first gives 2 length bytes,
  // the second 2 more and 3 of the header, the third the last 2 of the header and 2 of content.
  void feed(util::ByteView plain) {
    while (!plain.empty()) {
      if (length_seen_ < LENGTH_BYTES) {
        const std::size_t n = std::min(LENGTH_BYTES - length_seen_, plain.size());
        std::copy_n(plain.begin(), n, length_.begin() + static_cast<std::ptrdiff_t>(length_seen_));
        length_seen_ += n;
        plain = plain.subspan(n);
      } else if (header_.size() < header_size()) {
        // Reached only with the full length in hand, so header_size() is final. A length of zero
        // skips this branch and everything after it is content.
        const std::size_t n = std::min<std::size_t>(header_size() - header_.size(), plain.size());
        append(header_, plain.first(n));
        plain = plain.subspan(n);
      } else {
        // Hashes just the content, without length and header, as the digest was taken when
        // sealing.
        digest_.update(plain);
        sink_.write(plain);
        plain = {};
      }
    }
  }

  bool has_length() const { return length_seen_ == LENGTH_BYTES; }
  // Has no meaning until has_length() is true: before that the bytes not yet received still read
  // as zero.
  std::uint32_t header_size() const { return get_u32(length_); }
  bool has_header() const { return has_length() && header_.size() == header_size(); }
  util::ByteView header() const { return header_; }
  std::string content_digest() const { return util::hex_encode(digest_.finalize()); }

 private:
  ContentSink& sink_;
  util::ByteArray<LENGTH_BYTES> length_{};
  std::size_t length_seen_ = 0;
  util::Bytes header_;
  util::Blake3Hasher digest_;
};

struct OpenedHeaders {
  std::optional<FileVerification> verification;
  // As the sealer wrote it, not yet fit for a path; decrypt_file passes it through sanitize_name
  // first.
  std::string file_name;
  std::string recipient;
};

// Opens a container streamed from `source`, every check in order, the first
// failure ending it. The content goes to `sink` as it is decrypted; only a
// successful return makes it authentic.
tl::expected<OpenedHeaders, FileError> open_stream(Node& node, ContainerSource& source, ContentSink& sink) {
  const auto magic = util::as_bytes(CONTAINER_MAGIC);
  auto lead = read_up_to(source, magic.size() + LENGTH_BYTES);
  if (!lead) return tl::unexpected(std::move(lead.error()));
  // The size test comes first because std::equal would otherwise read past the end of a very short
  // input.
  if (lead->size() < magic.size() || !std::equal(magic.begin(), magic.end(), lead->begin())) {
    return tl::unexpected(FileError::not_ours());
  }
  if (lead->size() < magic.size() + LENGTH_BYTES) return tl::unexpected(FileError::not_ours());
  const std::uint32_t outer_size = get_u32(util::ByteView(*lead).subspan(magic.size()));
  auto outer_bytes = read_up_to(source, outer_size);
  if (!outer_bytes) return tl::unexpected(std::move(outer_bytes.error()));
  // read_up_to doesn't treat an early end as an error, so a header shorter than its length claims
  // has to be caught here.
  if (outer_bytes->size() < outer_size) return tl::unexpected(FileError::damaged("the header is cut short"));
  auto outer = read_header<OuterHeader>(*outer_bytes);
  if (!outer) return tl::unexpected(std::move(outer.error()));

  const auto key = bitnames::EncryptionPubKey::parse(outer->key);
  if (!key) return tl::unexpected(FileError::damaged(key.error().display()));

  // The error has three kinds: the wallet lacks the key, the node refused the wrapped text, or the
  // call itself failed. The first two get their own messages, and the last is passed on, which is
  // why std::get can't miss below.
  auto unwrapped = node.unwrap(key->text(), outer->wrapped_key);
  if (!unwrapped) {
    if (std::holds_alternative<KeyNotHeld>(unwrapped.error())) {
      return tl::unexpected(FileError::notepad(notepad::NotepadError{notepad::NotepadError::NotHeld{fmt::format(
          "This file was encrypted for {}, and your wallet doesn't hold that key.", outer->recipient)}}));
    }
    if (const auto* refused = std::get_if<KeyRefused>(&unwrapped.error())) {
      return tl::unexpected(FileError::damaged(fmt::format(
          "its key could not be opened, so it was altered or not encrypted for this wallet (the node said: {})",
          refused->message)));
    }
    return tl::unexpected(FileError::notepad(std::get<notepad::NotepadError>(std::move(unwrapped.error()))));
  }
  // An optional, so that the key can be dropped as soon as the cipher has started, well before the
  // long decryption ends.
  std::optional<util::SecretBytes> file_key;
  {
    const util::SecretBytes key_text(util::as_bytes(lossy_utf8(util::as_chars(unwrapped->view()))));
    if (auto decoded = base64_decode(util::as_chars(key_text.view()))) {
      file_key.emplace(*decoded);
      // The decoder's buffer is an ordinary one, so it is overwritten by hand once file_key has
      // its copy.
      util::detail::secure_zero(decoded->data(), decoded->size());
    }
  }
  if (!file_key) return tl::unexpected(FileError::damaged("the file key is damaged"));
  const auto nonce = base64_decode(outer->nonce_b64);
  if (!nonce) return tl::unexpected(FileError::damaged("the nonce is damaged"));
  // Decoding accepts any length, so the sizes are compared before the cipher gets them.
  if (file_key->size() != util::XCHACHA_KEY || nonce->size() != util::XCHACHA_NONCE) {
    return tl::unexpected(FileError::damaged("the file key is the wrong size"));
  }
  auto cipher = util::XChaChaStream::start(util::XChaChaStream::Direction::Open, file_key->view(), *nonce);
  file_key.reset();
  if (!cipher) return tl::unexpected(FileError::damaged("the contents don't match their checksum"));

  // The sealed payload runs to the end, its last bytes being the tag: each
  // chunk keeps back its last XCHACHA_TAG bytes for the next one until the end
  // shows. Reading, decrypting and taking the plaintext apart overlap.
  sink.begin();
  PlaintextSplitter plaintext(sink);
  util::ByteArray<util::XCHACHA_TAG> tail{};
  std::size_t held = 0;
  bool ended = false;
  auto opened_payload = run_chunks({
      .produce =
          [&](std::span<std::uint8_t> into) -> tl::expected<std::size_t, FileError> {
            // The end was seen in the chunk before; returning zero ends the run without reading
            // again.
            if (ended) return 0;
            std::copy_n(tail.begin(), held, into.begin());
            auto got = source.read(into.subspan(held));
            if (!got) return tl::unexpected(std::move(got.error()));
            const std::size_t have = held + *got;
            // With a 100-byte buffer, a 16-byte tag and a 150-byte payload, the first call reads
            // 100, returns 84 and holds 16. The second puts those 16 in front, reads 50, has 66
            // and returns 50. That makes 134 bytes of ciphertext, and the tail is the tag. A
            // payload of exactly 100 needs a second call too, which reads nothing and returns 0.
            ended = have < into.size();
            // Can be true only in the first call, as later ones start with a full tag held back;
            // it means the payload is too short even for a tag.
            if (have < util::XCHACHA_TAG) {
              return tl::unexpected(FileError::damaged("the contents don't match their checksum"));
            }
            const std::size_t body = have - util::XCHACHA_TAG;
            std::copy_n(into.begin() + static_cast<std::ptrdiff_t>(body), util::XCHACHA_TAG, tail.begin());
            held = util::XCHACHA_TAG;
            return body;
          },
      .transform = [&](std::span<std::uint8_t> chunk) { cipher->update_in_place(chunk); },
      .consume = [&](util::ByteView chunk) { plaintext.feed(chunk); },
  });
  if (!opened_payload) return tl::unexpected(std::move(opened_payload.error()));
  // The tag covers the whole payload, so this has to come before the inner header is parsed or
  // believed. Until here the plaintext may have been altered.
  if (!cipher->open_finish(tail)) return tl::unexpected(FileError::damaged("the contents don't match their checksum"));

  if (!plaintext.has_length()) return tl::unexpected(FileError::damaged("no header"));
  if (!plaintext.has_header()) return tl::unexpected(FileError::damaged("the inner header is cut short"));
  auto inner = read_header<InnerHeader>(plaintext.header());
  if (!inner) return tl::unexpected(std::move(inner.error()));

  OpenedHeaders opened;
  if (inner->signing_key && inner->signature) {
    // The container stores only the parts of the signed block. Putting it together again lets the
    // node check it like any other signed message.
    const armor::SignedMessage rebuilt{signed_payload(inner->blake3), inner->signer, *inner->signing_key,
                                       *inner->signature};
    auto verification = node.verify(rebuilt.armor());
    if (!verification) return tl::unexpected(FileError::notepad(std::move(verification.error())));
    // A digest that differs doesn't fail the opening; it is recorded next to the verdict for the
    // caller to judge. The file name is copied here because it is moved out below.
    opened.verification = FileVerification{std::move(*verification), sanitize_name(inner->file_name),
                                           inner->file_name, plaintext.content_digest() == inner->blake3};
  }
  opened.file_name = std::move(inner->file_name);
  opened.recipient = std::move(outer->recipient);
  return opened;
}

class MemorySink final : public ContentSink {
 public:
  // Appends to the caller's buffer, which keeps partial content after a failure; open_bytes drops
  // it then.
  explicit MemorySink(util::Bytes& out) : out_(out) {}
  void write(util::ByteView content) override { append(out_, content); }

 private:
  util::Bytes& out_;
};

// The content goes to a hidden temporary file in the target folder, readable
// by the user alone: it is theirs, and was private until now. A failure to
// create or write it is kept and reported once the container has been
// checked, as if the file had been written at the end.
class FileSink final : public ContentSink {
 public:
  explicit FileSink(fs::path folder) : folder_(std::move(folder)) {}
  void begin() override {
    auto created = NewFile::create(folder_, 0600);
    if (created) {
      file_.emplace(std::move(*created));
    } else {
      error_ = created.error();
    }
  }
  void write(util::ByteView content) override {
    // Without a file the content is skipped, but decryption runs on, so a fault of the container
    // is still found and reported first.
    if (file_) file_->append(content);
  }
  // The file, or none when it could not be created (error() says why).
  std::optional<NewFile>& file() { return file_; }
  // Tells something only after begin() and when file() is empty; failures while writing stay with
  // the NewFile.
  const std::error_code& error() const { return error_; }

 private:
  fs::path folder_;
  std::optional<NewFile> file_;
  std::error_code error_;
};

}  // namespace

// ---- Building and opening ----------------------------------------------------------

tl::expected<Sealed, FileError> encrypt_bytes(Node& node, std::string_view recipient, std::string_view file_name,
                                              util::ByteView content, std::optional<std::string_view> sign_as) {
  auto prepared = prepare(node, recipient, file_name, blake3_hex(content), content.size(), sign_as);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  auto cipher = start_sealing(*prepared);
  if (!cipher) return tl::unexpected(std::move(cipher.error()));

  // Built in one buffer and sealed in place: the content is copied once.
  util::Bytes container = container_head(*prepared);
  // Marks where encryption starts: the magic and outer header before it must stay readable, as
  // they are needed to obtain the key.
  const std::size_t payload_offset = container.size();
  // Room for the whole rest, tag included, so the appends below don't reallocate and copy the
  // content again.
  container.reserve(payload_offset + LENGTH_BYTES + prepared->inner_json.size() + content.size() + util::XCHACHA_TAG);
  append_framed(container, prepared->inner_json);
  append(container, content);
  cipher->update_in_place(std::span(container).subspan(payload_offset));
  append(container, cipher->seal_finish());
  return Sealed{std::move(container), std::move(prepared->recipient), std::move(prepared->signer)};
}

tl::expected<Opened, FileError> open_bytes(Node& node, util::Bytes container) {
  util::Bytes content;
  MemorySink sink(content);
  // The source views `container`, which as a by-value parameter lives until the function returns.
  MemorySource source(container);
  auto opened = open_stream(node, source, sink);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  return Opened{std::move(opened->verification), std::move(opened->file_name), std::move(content),
                std::move(opened->recipient)};
}

// ---- On disk -------------------------------------------------------------------------

OrderedJson FileEncrypted::to_json() const {
  return OrderedJson{{"output_path", display_path(output_path)},
                     {"recipient", recipient},
                     {"signer", signer ? OrderedJson(*signer) : OrderedJson(nullptr)}};
}

tl::expected<FileEncrypted, FileError> encrypt_file(Node& node, std::string_view recipient, const fs::path& source,
                                                    std::optional<std::string_view> sign_as) {
  auto file = SourceFile::open(source, MAX_FILE_BYTES);
  if (!file) return tl::unexpected(std::move(file.error()));

  // First pass: the digest, which the inner header carries ahead of the
  // content, hashed on a few threads at once.
  auto digested = file->digest();
  if (!digested) return tl::unexpected(std::move(digested.error()));
  const std::uint64_t size = digested->size;
  const std::string digest = std::move(digested->blake3);

  // Runs before the output file is created, so a failed lookup, signing or size check leaves
  // nothing on disk.
  auto prepared = prepare(node, recipient, file_name(source), digest, size, sign_as);
  if (!prepared) return tl::unexpected(std::move(prepared.error()));
  auto cipher = start_sealing(*prepared);
  if (!cipher) return tl::unexpected(std::move(cipher.error()));

  const fs::path target = with_extra_extension(source, CONTAINER_EXTENSION);
  auto out = NewFile::create(target.parent_path());
  if (!out) return tl::unexpected(write_failure(target, out.error()));
  out->append(container_head(*prepared));
  util::Bytes inner_frame;
  append_framed(inner_frame, prepared->inner_json);
  // Sealed by the same cipher just ahead of the content, since the inner header is the first part
  // of the payload.
  cipher->update_in_place(inner_frame);
  out->append(inner_frame);

  // Second pass: read and hashed again, sealed and written, the three at
  // once. The digest is taken again so that a file changed in between is
  // refused rather than sealed under a header that describes other content.
  if (auto rewound = file->rewind(); !rewound) return tl::unexpected(std::move(rewound.error()));
  util::Blake3Hasher second_pass;
  auto sealed = run_chunks({
      .produce =
          [&](std::span<std::uint8_t> into) -> tl::expected<std::size_t, FileError> {
            auto got = file->read(into);
            if (!got) return got;
            // For a file that had 1000 bytes and now has more, the run stops once the count passes
            // 1000. bytes_read() then differs from `size`, and the check after the run refuses the
            // file.
            if (file->bytes_read() > size) return 0;  // it grew: seen below
            // Hashed before the chunk is handed on, because the transform step overwrites the same
            // bytes with ciphertext.
            second_pass.update(into.first(*got));
            return got;
          },
      .transform = [&](std::span<std::uint8_t> chunk) { cipher->update_in_place(chunk); },
      .consume = [&](util::ByteView chunk) { out->append(chunk); },
  });
  if (!sealed) return tl::unexpected(std::move(sealed.error()));
  // Catches a file that grew, shrank or kept its size with other bytes. After a write error the
  // comparison is skipped, so that the user hears of the output's failure from commit and not of a
  // changed source.
  if (!out->error() && (file->bytes_read() != size || util::hex_encode(second_pass.finalize()) != digest)) {
    return tl::unexpected(FileError::read(display_path(source), "it changed while it was being encrypted"));
  }
  // The tag depends on all that was sealed, so it comes last, and commit must wait for it: without
  // the tag the container can't be opened.
  out->append(cipher->seal_finish());
  auto written = out->commit(target);
  if (!written) return tl::unexpected(std::move(written.error()));
  return FileEncrypted{std::move(*written), std::move(prepared->recipient), std::move(prepared->signer)};
}

tl::expected<FileDecrypted, FileError> decrypt_file(Node& node, const fs::path& container,
                                                    const std::optional<fs::path>& output_folder) {
  auto file = SourceFile::open(container, MAX_CONTAINER_BYTES);
  if (!file) return tl::unexpected(std::move(file.error()));

  // The content is decrypted into a hidden file in the target folder, which
  // gets its name only once the tag, the inner header and the signature have
  // been checked; on any failure it is removed.
  const fs::path folder = output_folder ? *output_folder : container.parent_path();
  FileSource source(*file);
  FileSink sink(folder);
  auto opened = open_stream(node, source, sink);
  if (!opened) return tl::unexpected(std::move(opened.error()));

  // The name comes from inside the container and so from whoever made it; sanitize_name turns it
  // into the file name used here before it is joined to the folder.
  const fs::path target = folder / sanitize_name(opened->file_name);
  if (!sink.file()) return tl::unexpected(write_failure(target, sink.error()));
  auto written = sink.file()->commit(target);
  if (!written) return tl::unexpected(std::move(written.error()));
  return FileDecrypted{std::move(*written), std::move(opened->recipient), std::move(opened->verification)};
}

}  // namespace vorn::core::files
