// The writers, one per record.

#include <cstddef>
#include <string>

#include "core/armor/armor.hpp"

namespace vorn::core::armor {
namespace {

constexpr std::size_t WRAP_WIDTH = 64;

void push_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

void push_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

// An absent value writes no line at all, whereas a present but empty one still writes the name and
// ": ".
void push_optional_header(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) push_header(out, name, *value);
}

// The body in lines of 64 characters, each followed by "\n"; the last line may
// be shorter and an empty body writes nothing. Characters are counted as UTF-8
// sequences so that a line break never splits one.
void push_wrapped(std::string& out, std::string_view body) {
  std::size_t in_line = 0;
  for (const char c : body) {
    // UTF-8 continuation bytes have the bits 10xxxxxx. For "é", bytes C3 A9, C3 & C0 is C0 and
    // starts a character, while A9 & C0 is 80 and belongs to the one before.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The break is written ahead of the 65th character, not after the 64th, so a body of exactly
    // 64 characters gives one line with no empty line behind it.
    if (starts_character && in_line == WRAP_WIDTH) {
      out += '\n';
      in_line = 0;
    }
    out += c;
    if (starts_character) ++in_line;
  }
  if (!body.empty()) out += '\n';
}

}  // namespace

// As in the other writers, the headers come in a fixed order, an empty line parts them from the
// wrapped body, and the END marker closes the text without a line end.
std::string SealedMessage::armor() const {
  std::string out;
  push_line(out, SEALED_BEGIN);
  push_optional_header(out, "To", to);
  push_header(out, "Ratchet", ratchet);
  push_header(out, "PN", std::to_string(pn));
  push_header(out, "N", std::to_string(n));
  push_optional_header(out, "Ephemeral", ephemeral);
  push_optional_header(out, "Prekey", prekey);
  out += '\n';
  push_wrapped(out, ciphertext);
  out += SEALED_END;
  return out;
}

std::string EncryptedMessage::armor() const {
  std::string out;
  push_line(out, ENCRYPTED_BEGIN);
  push_optional_header(out, "To", to);
  push_header(out, "Key", key);
  out += '\n';
  push_wrapped(out, ciphertext);
  out += ENCRYPTED_END;
  return out;
}

std::string PasswordMessage::armor() const {
  std::string out;
  push_line(out, PASSWORD_BEGIN);
  push_header(out, "KDF", "argon2id");
  push_header(out, "Salt", salt);
  push_header(out, "Nonce", nonce);
  // The three settings share one header line, for example "m=65536,t=3,p=1".
  push_header(out, "Params",
              "m=" + std::to_string(m) + ",t=" + std::to_string(t) + ",p=" + std::to_string(p));
  out += '\n';
  push_wrapped(out, ciphertext);
  out += PASSWORD_END;
  return out;
}

std::string FileSignature::armor() const {
  std::string out;
  push_line(out, FILE_SIGNATURE_BEGIN);
  push_optional_header(out, "Signer", signer);
  push_header(out, "Key", key);
  push_header(out, "File", file);
  push_header(out, "Size", std::to_string(size));
  push_header(out, "BLAKE3", blake3);
  out += '\n';
  push_wrapped(out, signature);
  out += FILE_SIGNATURE_END;
  return out;
}

// Writes two parts, the text and its signature. The text has no END marker of its own;
// SIGNATURE_BEGIN closes it, and the headers belong to the signature part. The text is not
// wrapped, so its lines keep their length.
std::string SignedMessage::armor() const {
  std::string out;
  push_line(out, SIGNED_BEGIN);
  out += '\n';
  // Every line of the text, the last one included even when it is empty.
  std::string_view rest = text;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Dash escaping: "-x" is written as "- -x", so a line of the text cannot pass for a marker
    // that starts with a dash. A reader has to take the two added characters off again.
    if (line.starts_with('-')) out += "- ";
    push_line(out, line);
    // The check follows the push, so the piece after the last "\n" is written too: "a" gives one
    // line, "a\n" gives "a" and an empty line, and an empty text gives one empty line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  push_line(out, SIGNATURE_BEGIN);
  push_optional_header(out, "Signer", signer);
  push_header(out, "Key", key);
  push_optional_header(out, "Attachment", attachment);
  out += '\n';
  push_wrapped(out, signature);
  out += SIGNATURE_END;
  return out;
}

}  // namespace vorn::core::armor
