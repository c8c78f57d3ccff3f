#pragma once

// Installing the node program: the release table, the download of the
// current platform's file into memory, its SHA-256 check and, only once it
// matches, the program written atomically as node/bitnames under the data
// folder.
//
// The downloaded bytes never reach the disk unchecked, and the program a
// start may run is always a whole verified file: it is written beside the
// old one and renamed over it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/node/setup_error.hpp"
#include "app/node/targets.hpp"
#include "app/state/settings.hpp"
#include "util/bytes.hpp"

namespace vorn::app::node_setup {

// An operating system and processor, named as the release table names them.
struct Platform {
  std::string os;
  std::string arch;
};

// The platform this program was built for.
Platform build_platform();

// The row of the release table for the platform, if there is one.
std::optional<Target> target_for(const Platform& platform);
// The row for the platform this program was built for.
std::optional<Target> current_target();

// Where the target's file is published under `base` (trailing "/" dropped):
// base/v0.17.2/bitnames-0.17.2-<asset>.
std::string download_url(std::string_view base, const Target& target);

// data/node/bitnames (touches no file).
std::filesystem::path install_path(const std::filesystem::path& data_dir);
// install_path when a regular file is there (links followed).
std::optional<std::filesystem::path> installed(const std::filesystem::path& data_dir);

// The SHA-256 digest of the bytes in lower-case hex.
std::string sha256_hex(util::ByteView bytes);
// The bytes' digest equals `expected`, ASCII case ignored; else Mismatch.
tl::expected<void, SetupError> verify(util::ByteView bytes, std::string_view expected);

// Bytes received so far and the total the server announced (none when it
// announced no length). Called once per chunk received.
using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// What a download may take.
struct DownloadLimits {
  // A larger announced length is refused before the body is read; a body
  // that grows past it is cut off.
  std::uint64_t max_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A transfer slower than low_speed_bytes per second for low_speed_time is
  // given up.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct InstallOptions {
  Platform platform = build_platform();
  DownloadLimits limits;
};

// The text of a body over the limit.
inline constexpr std::string_view TOO_LARGE = "the download is larger than expected";

// Downloads the platform's file from the configured release location,
// verifies it against the configured digest and installs it as
// install_path(data_dir); gives that path. Without a configured digest for
// the platform's file it fails with NotConfigured before any network use. One GET, redirects followed to
// https only, TLS verified. Nothing is written unless the digest matches.
// Installs run one at a time: a second waits for the first to end.
tl::expected<std::filesystem::path, SetupError> install(const std::filesystem::path& data_dir,
                                                        const settings::NodeReleaseSettings& release,
                                                        const Progress& progress,
                                                        const InstallOptions& options = {});

}  // namespace vorn::app::node_setup
