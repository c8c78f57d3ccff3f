#pragma once

// The node the application runs itself: the installed node program started
// as a child process with a command line built from the network settings,
// its output in node/node.log beside its data folder.
//
// A Managed is not shared between threads on its own: the application state
// polls, stops and drops it under its write lock. Only tail may run beside
// those, since it reads the log file alone.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/state/settings.hpp"
#include "util/fs.hpp"

namespace vorn::app::managed_node {

class Managed;
tl::expected<Managed, util::FileError> start(const std::filesystem::path& program, const std::filesystem::path& data,
                                            const settings::NetworkSettings& network);

// The handle of one started node process. It owns the child: dropping it
// stops the process first (for one that has already ended this only reaps
// it), so no process outlives its handle.
class Managed {
 public:
  ~Managed();
  Managed(Managed&& other) noexcept;
  Managed& operator=(Managed&&) = delete;
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  // http://127.0.0.1:<rpc_port>
  const std::string& url() const { return url_; }
  // The log of this run.
  const std::filesystem::path& log() const { return log_; }
  pid_t pid() const { return pid_; }

  // Polls the process without waiting: true while it runs. Once a poll has
  // reaped it (or the poll failed) it counts as ended for good, and its
  // process id is never signalled again.
  bool running();
  // The wait status (as waitpid gives it) once a poll or stop reaped it.
  std::optional<int> exit_status() const { return status_; }

  // Kills the process and waits for it to end, while it has not been reaped
  // yet; otherwise does nothing. Failures are ignored.
  void stop();

  // tail_file of this run's log.
  std::string tail(std::size_t n) const;

 private:
  friend tl::expected<Managed, util::FileError> start(const std::filesystem::path&, const std::filesystem::path&,
                                                     const settings::NetworkSettings&);
  Managed(std::string url, std::filesystem::path log, pid_t pid);
  // Removes node.pid once it names this ended process.
  void forget_pid_file() const;

  std::string url_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The last n lines of a log file, joined with "\n" (a "\r" before a line's
// end dropped, no empty line for a final newline). The file is read backwards
// from its end in 64 KiB steps until n lines are there, never all of it.
// Empty when the file cannot be read or what was read is not valid UTF-8.
std::string tail_file(const std::filesystem::path& log, std::size_t n);

// The node's command line after the program path: the eleven arguments, in
// their order.
std::vector<std::string> node_arguments(const std::filesystem::path& data, const settings::NetworkSettings& network);

// Starts `program` on the node data folder `data` with the network settings:
// creates the data folder, empties (or creates) node.log beside it, ends a
// node an earlier run left (end_earlier), and starts the program directly (no
// shell) with stdin from /dev/null and stdout and stderr into the log; no
// other descriptor of this process reaches it. The node ends with this
// process: it is killed when the process dies, however it dies (and ends at
// once when the process died while it was being started). Its process id is
// kept in node.pid beside the log while it may run. Returns once the process
// is started, without waiting for the node. Fails with the first step's I/O
// error (a missing program gives the exec error, and no process is left).
tl::expected<Managed, util::FileError> start(const std::filesystem::path& program, const std::filesystem::path& data,
                                            const settings::NetworkSettings& network);

// Ends a node that an earlier run of the app started on the data folder
// `data` and that still runs: node.pid beside its log names it, and its
// command line shows `program` (run itself or as an interpreter's script) and
// "--datadir=" with `data`; a process id now used by anything else is left
// alone. Waits a few seconds at most for it to end; removes node.pid. True
// when a node was ended.
bool end_earlier(const std::filesystem::path& program, const std::filesystem::path& data);

}  // namespace vorn::app::managed_node
