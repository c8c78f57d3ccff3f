#pragma once

// A message sealed with the ratchet, armored as the chat service sends it:
// the header's keys in hex, the ciphertext in Base64, addressed to `to`.

#include <string>
#include <string_view>

#include "core/armor/armor.hpp"
#include "core/ratchet/session.hpp"
#include "util/codecs.hpp"

namespace vorn::testing {

inline std::string sealed_block(const core::ratchet::Sealed& sealed, std::string_view to) {
  namespace ratchet = core::ratchet;
  core::armor::SealedMessage block;
  block.to = std::string(to);
  block.ratchet = ratchet::key_hex(sealed.header.dh);
  block.pn = sealed.header.pn;
  block.n = sealed.header.n;
  if (sealed.header.ephemeral) block.ephemeral = ratchet::key_hex(*sealed.header.ephemeral);
  if (sealed.header.prekey) block.prekey = ratchet::key_hex(*sealed.header.prekey);
  block.ciphertext = util::base64_encode(sealed.ciphertext);
  return block.armor();
}

}  // namespace vorn::testing
