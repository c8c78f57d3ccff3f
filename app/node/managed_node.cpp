#include "app/node/managed_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

extern char** environ;

namespace vorn::app::managed_node {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANAGED_NODE_LOG_TARGET = "vorn_lib::managed_node";
// tail reads the log backwards in steps of this size ...
constexpr std::size_t TAIL_STEP = 64 * 1024;
// ... and never more than this in all (a log of very long lines gives what
// whole lines fit).
constexpr std::size_t TAIL_MAX_BYTES = 4 * 1024 * 1024;

util::FileError errno_error(std::string_view step, const fs::path& path, int code) {
  const std::error_code ec(code, std::generic_category());
  return util::FileError{fmt::format("{} {}: {}", step, path.string(), ec.message()), ec};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `length` bytes at `offset` (fewer only at the file's end).
bool read_at(int fd, std::size_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

}  // namespace

// ---- the handle ---------------------------------------------------------------

Managed::Managed(std::string url, fs::path log, pid_t pid) : url_(std::move(url)), log_(std::move(log)), pid_(pid) {}

Managed::Managed(Managed&& other) noexcept
    : url_(std::move(other.url_)),
      log_(std::move(other.log_)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_) {
  // The moved-from handle owns no process any more.
  other.reaped_ = true;
}

Managed::~Managed() { stop(); }

bool Managed::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // Reaped now, or no child of ours any more: either way the id may belong
  // to another process from here on.
  reaped_ = true;
  if (r == pid_) status_ = status;
  return false;
}

void Managed::stop() {
  if (reaped_) return;
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) status_ = status;
}

std::string Managed::tail(std::size_t n) const { return tail_file(log_, n); }

std::string tail_file(const fs::path& log, std::size_t n) {
  if (n == 0) return {};
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);

  // window holds the bytes from `start` to the end of the file; `end` is
  // where its lines end (a final newline starts no line of its own).
  std::string window;
  std::size_t start = size;
  std::string chunk;
  for (;;) {
    const std::size_t step = std::min({TAIL_STEP, start, TAIL_MAX_BYTES - window.size()});
    if (step == 0) break;
    if (!read_at(fd.get(), start - step, step, chunk) || chunk.size() != step) return {};
    start -= step;
    window.insert(0, chunk);
    std::string_view body(window);
    if (start + window.size() == size && !body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Whole lines: before the file's start, the first line may be cut.
    const auto breaks = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
    if (start > 0 && breaks >= n) break;
  }

  std::string_view text(window);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (start > 0) {
    const auto first_break = text.find('\n');
    text = first_break == std::string_view::npos ? std::string_view() : text.substr(first_break + 1);
  }
  if (!util::is_valid_utf8(text)) return {};
  if (text.empty() && start > 0) return {};

  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (size == 0) lines.clear();

  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- starting -------------------------------------------------------------------

std::vector<std::string> node_arguments(const fs::path& data, const settings::NetworkSettings& network) {
  const settings::HostPort mainchain = network.mainchain_host_port();
  return {
      "--headless",
      "--network=" + network.network,
      "--datadir=" + data.string(),
      "--network-magic=" + network.magic,
      "--mainchain-grpc-host=" + mainchain.host,
      fmt::format("--mainchain-grpc-port={}", mainchain.port),
      fmt::format("--rpc-addr=127.0.0.1:{}", network.rpc_port),
      fmt::format("--private-rpc-addr=127.0.0.1:{}", network.rpc_port),
      fmt::format("--net-addr=0.0.0.0:{}", network.net_port),
      fmt::format("--zmq-addr=127.0.0.1:{}", network.zmq_port),
      "--log-level=info",
  };
}

tl::expected<Managed, util::FileError> start(const fs::path& program, const fs::path& data,
                                            const settings::NetworkSettings& network) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return tl::unexpected(util::FileError{fmt::format("cannot create folder {}: {}", data.string(), ec.message()), ec});

  const fs::path log = (data.has_parent_path() ? data.parent_path() : data) / "node.log";
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return tl::unexpected(errno_error("cannot open", log, errno));
  // Both streams on one open file: they share its write position, so their
  // lines interleave in the order they are written.
  Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (err.get() < 0) return tl::unexpected(errno_error("cannot duplicate the handle of", log, errno));

  std::vector<std::string> args = node_arguments(data, network);
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return tl::unexpected(errno_error("cannot start", program, ENOMEM));
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err.get(), STDERR_FILENO);
  // Nothing else of ours reaches the node: not the own hub's listening
  // socket, not our connections, not our files.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The node starts with no signal blocked and SIGPIPE at its default, as
  // from a shell, whatever this process has set for its own threads.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(attributes.get(),
                                    static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc != 0) return tl::unexpected(errno_error("cannot start", program, rc));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return tl::unexpected(errno_error("cannot start", program, rc));

  VORN_LOG_INFO(MANAGED_NODE_LOG_TARGET, "node started pid={} rpc_port={} log={}", pid, network.rpc_port, log.string());
  return Managed(fmt::format("http://127.0.0.1:{}", network.rpc_port), log, pid);
}

}  // namespace vorn::app::managed_node
