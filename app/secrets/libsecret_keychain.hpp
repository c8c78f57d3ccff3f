#pragma once

// The keychain on the desktop's Secret Service (gnome-keyring, KeePassXC, …)
// through libsecret. Items are generic secrets with the attributes `service`
// and `account`.
//
// Every call runs on a worker thread of its own and is given up after the
// time-out: a keyring that shows an unlock prompt nobody answers, or a
// service that hangs, costs the caller at most that long and ends in a
// failure, never in a blocked thread of the caller. The abandoned call is
// left to finish by itself (cancelling a prompt is not reliable across
// keyring versions, so it is not attempted).
//
// Locked items are never taken for absent ones: the search sees items in
// locked collections too, and reading one either unlocks it (by the
// desktop's prompt, when prompts are allowed) or fails.

#include <chrono>
#include <functional>
#include <string>

#include "app/secrets/keychain.hpp"

namespace vorn::app::secrets {

class LibsecretKeychain final : public Keychain {
 public:
  struct Options {
    // How long one call may take, prompts included.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Whether a locked keyring may be unlocked through the desktop's prompt.
    // Without prompts, a locked item or collection is a failure at once.
    bool may_prompt = true;
    // Where new items are created: a collection alias ("default") or the
    // D-Bus object path of a collection.
    std::string collection = "default";
  };

  LibsecretKeychain();
  explicit LibsecretKeychain(Options options);

  tl::expected<std::string, KeychainError> read(const ItemId& id) override;
  tl::expected<void, KeychainError> write(const ItemId& id, std::string_view value) override;
  tl::expected<void, KeychainError> remove(const ItemId& id) override;

 private:
  Options options_;
};

namespace detail {

// Runs `work` on a new thread and waits for it at most `timeout`. Past the
// time-out the caller gets a NoAccess failure and the thread is left to end
// by itself; whatever it returns then is dropped.
tl::expected<std::string, KeychainError> run_with_deadline(
    std::chrono::milliseconds timeout, std::function<tl::expected<std::string, KeychainError>()> work);

}  // namespace detail

}  // namespace vorn::app::secrets
