#pragma once

// The encrypted-file node calls over the BitNames node client: the name
// lookup of the notepad, the node's encrypt_msg to wrap a file key for a
// recipient and the wallet's decrypt_msg to unwrap it, and the notepad's
// signing and verification.

#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/files/container.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "util/crypto.hpp"

namespace vorn::core::files {

class NodeFiles final : public Node {
 public:
  // The client must outlive the adapter.
  explicit NodeFiles(const bitnames::RpcClient& client) : client_(client), notary_(client) {}

  tl::expected<notepad::Signed, notepad::NotepadError> sign(std::string_view signer, std::string_view text) override {
    return notary_.sign(signer, text);
  }
  tl::expected<notepad::Verification, notepad::NotepadError> verify(std::string_view armored) override {
    return notary_.verify(armored);
  }

  // notepad::resolve, keeping the name and its published encryption key.
  tl::expected<Recipient, notepad::NotepadError> resolve(std::string_view name) override;

  // A node failure is NotepadError::Rpc with the node's error.
  tl::expected<std::string, notepad::NotepadError> wrap(std::string_view encryption_key,
                                                        std::string_view message) override;

  // The node's "does not exist" answer for a key the wallet lacks is
  // KeyNotHeld (the wallet is not asked about its seed); every other node
  // failure is NotepadError::Rpc.
  tl::expected<util::SecretBytes, UnwrapError> unwrap(std::string_view encryption_key,
                                                      std::string_view wrapped) override;

 private:
  const bitnames::RpcClient& client_;
  notepad::NodeNotary notary_;
};

}  // namespace vorn::core::files
