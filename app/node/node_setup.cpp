/*
 * Fetches the node program for a platform into memory, checks its digest and puts it in place as
 * an executable file. install drives the work: it finds the release row and the configured digest,
 * then passes through fetch, verify and the atomic write, and the first step that fails ends it
 * with a SetupError. While fetch runs, libcurl hands the answer to on_header and on_body, which
 * share one Download record. Those callbacks can only stop a transfer, not say why, so they note
 * the reason in the record and fetch reads it afterwards.
 */
#include "app/node/node_setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::app::node_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NODE_SETUP_LOG_TARGET = "vorn_lib::node_setup";
// The buffer reserved when the server announces no length.
constexpr std::uint64_t UNANNOUNCED_RESERVE = 40ull * 1024 * 1024;
// A long, since curl_easy_setopt is variadic and reads a long for this option; a plain int would
// be passed with the wrong type.
constexpr long MAX_REDIRECTS = 10;

SetupError download_error(std::string reason) { return SetupError{SetupError::Download{std::move(reason)}}; }

// Folds only A to Z and so does not depend on the locale. A digest configured as "AB12" equals the
// computed "ab12"; a different length fails at once.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What one download collects. The callbacks below run inside libcurl: they
// never throw and abort the transfer by returning a short count.
struct Download {
  // Borrowed from fetch, which owns the handle; the callbacks ask it for the status and the
  // announced length.
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  const Progress* progress = nullptr;

  std::string body;
  // Set by the first chunk of the body, so that the length is read and the buffer reserved just
  // once.
  bool started = false;
  std::optional<std::uint64_t> total;
  long refused_status = 0;  // an error status seen in the answer's head
  bool too_large = false;
};

// The status of the latest answer, or 0 when none has arrived. A failed connection therefore stays
// below 400 in fetch and is reported with libcurl's own error.
long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// At the end of each answer's head: an error status, or a length above the
// cap, ends the transfer before any of the body is read. The heads of
// redirects that libcurl follows pass.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* download = static_cast<Download*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // libcurl calls this once per header line, and the blank line closes a head. Returning n for the
  // others lets the transfer go on.
  if (line != "\r\n" && line != "\n") return n;
  const long code = response_code(download->curl);
  // A code below 200 is an interim answer such as 100; the head that counts is still to come.
  if (code < 200 || is_redirect(code)) return n;
  if (code >= 400) {
    download->refused_status = code;
    // 0 differs from the line's length, which makes libcurl abort with a write error; the status
    // noted above tells fetch the real cause.
    return 0;
  }
  // Stays -1 when no length was announced. The sign is tested before the cast, since -1 as an
  // unsigned number would exceed the cap and refuse every such answer.
  curl_off_t length = -1;
  if (curl_easy_getinfo(download->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
      static_cast<std::uint64_t>(length) > download->max_bytes) {
    download->too_large = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* download = static_cast<Download*>(user);
  const std::size_t n = size * count;
  // Reserving and appending can throw, and an exception leaving this noexcept function would end
  // the whole program.
  try {
    if (!download->started) {
      download->started = true;
      const long code = response_code(download->curl);
      if (code >= 400) {
        download->refused_status = code;
        return 0;
      }
      curl_off_t length = -1;
      if (curl_easy_getinfo(download->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0) {
        download->total = static_cast<std::uint64_t>(length);
      }
      // With a cap of 512 MiB, an announced 30 MiB reserves 30 MiB and an unannounced length
      // reserves 40 MiB; a cap of 10 MiB would reserve 10 MiB. This only spares reallocations, as
      // the body can still grow up to the cap.
      const std::uint64_t reserve = std::min(download->total.value_or(UNANNOUNCED_RESERVE), download->max_bytes);
      download->body.reserve(static_cast<std::size_t>(reserve));
    }
    // The body never exceeds max_bytes, so the subtraction cannot wrap, while adding n to the size
    // might. With a cap of 100 and 90 bytes held, a chunk of 10 fits and one of 11 ends the
    // transfer.
    if (n > download->max_bytes - download->body.size()) {
      download->too_large = true;
      return 0;
    }
    download->body.append(data, n);
  } catch (...) {
    // Out of memory: the transfer ends and reports the failure.
    return 0;
  }
  // An empty std::function throws when called, so it is tested as well as the pointer. The report
  // follows the append, so the count includes this chunk.
  if (download->progress != nullptr && *download->progress) {
    try {
      (*download->progress)(download->body.size(), download->total);
    } catch (...) {
      // A report that fails changes nothing about the download.
    }
  }
  return n;
}

// The local static runs curl_global_init once, even when several threads arrive together. A
// failure is kept too: later calls return false without another attempt.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One GET of `url` into memory.
tl::expected<std::string, SetupError> fetch(const std::string& url, const DownloadLimits& limits,
                                            const Progress& progress) {
  if (!curl_ready()) return tl::unexpected(download_error("the HTTP library could not be initialised"));
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return tl::unexpected(download_error("cannot create an HTTP client"));
  CURL* curl = handle.get();

  Download download;
  download.curl = curl;
  download.max_bytes = limits.max_bytes;
  download.progress = &progress;
  char error_text[CURL_ERROR_SIZE] = {};

  // The chain stops at the first option libcurl rejects, so no request goes out with TLS checks,
  // the redirect rule or a time limit missing. NOSIGNAL keeps libcurl from using signals, which
  // matters in a program with several threads.
  const bool set =
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      // A release host may send the file from elsewhere, but never over
      // plain HTTP.
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, "vorn") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &download) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download) == CURLE_OK;
  if (!set) return tl::unexpected(download_error("cannot set up the request"));

  const CURLcode done = curl_easy_perform(curl);
  // The reasons noted by the callbacks are looked at before `done`, because an abort by a callback
  // reaches it only as a write error. For a 404, on_header returns 0 and the user reads "HTTP
  // status 404" instead of a failed write.
  const long status = download.refused_status != 0 ? download.refused_status : response_code(curl);
  if (download.too_large) return tl::unexpected(download_error(std::string(TOO_LARGE)));
  if (status >= 400) return tl::unexpected(download_error(fmt::format("HTTP status {} from {}", status, url)));
  if (done != CURLE_OK) {
    // The buffer stays empty when libcurl has no details to give; the general text for the code is
    // used then.
    const std::string reason = error_text[0] != '\0' ? std::string(util::trim(error_text)) : curl_easy_strerror(done);
    return tl::unexpected(download_error(reason));
  }
  // A member is not moved implicitly on return; without std::move the whole program would be
  // copied.
  return std::move(download.body);
}

}  // namespace

// Each alternative of the variant has its own lambda, and std::visit does not compile if one is
// left without a match, so a new kind of failure needs its text here.
std::string SetupError::display() const {
  return std::visit(
      util::Overloaded{
          [](const Unsupported& e) { return fmt::format("there is no published BitNames node for {} on {}", e.arch, e.os); },
          [](const NotConfigured& e) {
            return fmt::format(
                "this build of Vorn has no BitNames node release configured: set the release's download location "
                "(\"base_url\") and the SHA-256 digest of its {} file (\"sha256\") in the \"node_release\" section "
                "of settings.json in Vorn's configuration folder",
                e.asset);
          },
          [](const Download& e) { return fmt::format("could not download the node: {}", e.reason); },
          [](const Mismatch& e) {
            return fmt::format(
                "the downloaded file is not the build Vorn expects (wanted {}, got {}). Nothing was installed.",
                e.wanted, e.got);
          },
          [](const Write& e) { return fmt::format("could not write the node to disk: {}", e.error.display()); },
      },
      value);
}

// Chosen by the preprocessor, so it names the platform compiled for, not the machine it runs on.
// The strings must match those in TARGETS exactly; one without a row there, such as "freebsd",
// makes install fail with Unsupported.
Platform build_platform() {
#if defined(__APPLE__)
  std::string os = "macos";
#elif defined(_WIN32)
  std::string os = "windows";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "aarch64";
#elif defined(__i386__)
  std::string arch = "x86";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__riscv)
  std::string arch = "riscv64";
#else
  std::string arch = "unknown";
#endif
  return {std::move(os), std::move(arch)};
}

// Both names must match: "linux" with "x86_64" has a row, "linux" with "aarch64" gives nothing.
std::optional<Target> target_for(const Platform& platform) {
  for (const auto& target : TARGETS) {
    if (target.os == platform.os && target.arch == platform.arch) return target;
  }
  return std::nullopt;
}

std::optional<Target> current_target() { return target_for(build_platform()); }

std::string download_url(std::string_view base, const Target& target) {
  // Trimmed before the slashes are dropped, so that a space after the last "/" does not hide it
  // from the loop.
  base = util::trim(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/v{}/bitnames-{}-{}", base, NODE_VERSION, NODE_VERSION, target.asset);
}

// The name is the same on every platform, without the asset's suffix. install and installed both
// take the path from here and so agree on it.
fs::path install_path(const fs::path& data_dir) { return data_dir / "node" / "bitnames"; }

std::optional<fs::path> installed(const fs::path& data_dir) {
  fs::path path = install_path(data_dir);
  // With the error code, a missing folder or a failed lookup counts as not installed instead of
  // throwing.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

std::string sha256_hex(util::ByteView bytes) { return util::hex_encode(util::sha256(bytes)); }

tl::expected<void, SetupError> verify(util::ByteView bytes, std::string_view expected) {
  std::string got = sha256_hex(bytes);
  if (equal_ignoring_ascii_case(expected, got)) return {};
  return tl::unexpected(SetupError{SetupError::Mismatch{std::string(expected), std::move(got)}});
}

tl::expected<fs::path, SetupError> install(const fs::path& data_dir, const settings::NodeReleaseSettings& release,
                                           const Progress& progress, const InstallOptions& options) {
  const auto target = target_for(options.platform);
  if (!target) {
    return tl::unexpected(SetupError{SetupError::Unsupported{options.platform.os, options.platform.arch}});
  }

  // Without a digest to check it against no download could be installed:
  // refused before any name is looked up or any connection made.
  const auto digest = release.configured_sha256(target->asset);
  if (!digest) return tl::unexpected(SetupError{SetupError::NotConfigured{std::string(target->asset)}});

  // One install at a time, so that none writes over another's temporary
  // file and a start never finds half of a program.
  static std::mutex installing;
  // Held until the function returns, so it covers the download, the check and the write. A second
  // caller that waited here then downloads and installs again, as nothing looks for an existing
  // program.
  const std::lock_guard one_at_a_time(installing);

  const std::string url = download_url(release.base_url, *target);
  VORN_LOG_INFO(NODE_SETUP_LOG_TARGET, "downloading the node url={}", url);
  auto body = fetch(url, options.limits, progress);
  if (!body) {
    VORN_LOG_WARN(NODE_SETUP_LOG_TARGET, "node download failed err={}", body.error().display());
    return tl::unexpected(std::move(body.error()));
  }
  // Must stay ahead of the write: up to here the bytes exist only in memory, and a mismatch leaves
  // an already installed program untouched.
  if (auto checked = verify(util::as_bytes(*body), *digest); !checked) {
    VORN_LOG_WARN(NODE_SETUP_LOG_TARGET, "downloaded node refused err={}", checked.error().display());
    return tl::unexpected(std::move(checked.error()));
  }

  const fs::path path = install_path(data_dir);
  fs::path part = path;
  // "bitnames" has no extension, so this gives "bitnames.part" in the same folder. Being on the
  // same file system is what lets the rename replace the old program in one step.
  part.replace_extension("part");
  util::AtomicWriteOptions write;
  // On a first install the "node" folder may not exist yet.
  write.create_parents = true;
  // The execute bits are needed for the file to be started as a program.
  write.mode = 0755;
  write.exact_mode = true;
  write.temp_path = part;
  if (auto written = util::write_atomic(path, *body, write); !written) {
    return tl::unexpected(SetupError{SetupError::Write{std::move(written.error())}});
  }
  VORN_LOG_INFO(NODE_SETUP_LOG_TARGET, "node installed path={} bytes={}", path.string(), body->size());
  return path;
}

}  // namespace vorn::app::node_setup
