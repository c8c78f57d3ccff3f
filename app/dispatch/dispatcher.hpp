#pragma once

// The command dispatcher: looks a call up in the registry, decodes its
// arguments, runs it on the command pool and shapes the reply for either front door.

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "app/dispatch/command_context.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/runtime/thread_pool.hpp"

namespace vorn::app {

// The answer to one command call, ready for either front door.
struct Reply {
  enum class Outcome {
    resolved,      // body: the result as JSON text
    rejected,      // body: the CommandError's JSON object, keys sorted
    not_found,     // body: "Command {} not found"
    invalid_args,  // body: "invalid args `{}` for command `{}`: {}" (or a bad argument object)
  };

  Outcome outcome;
  std::string body;

  bool resolved() const { return outcome == Outcome::resolved; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The one entry of front-end commands, shared by the desktop web view and the
// browser bridge and independent of both. A call names a command exactly and
// brings its argument object as JSON text; the body runs on the command pool,
// so any number of calls (also of one command) run at the same time and
// answer in the order they finish. The dispatcher keeps no state of its own.
class Dispatcher {
 public:
  // Enough threads that commands waiting on the node up to its time-out do
  // not hold up the others; calls beyond that wait their turn.
  static constexpr std::size_t COMMAND_POOL_THREADS = 64;

  using ReplyHandler = std::function<void(Reply)>;

  explicit Dispatcher(Registry registry, CommandContext context,
                      std::size_t pool_threads = COMMAND_POOL_THREADS);

  // Waits for every call already started to answer.
  ~Dispatcher() = default;

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts command `name` and returns true; `on_reply` is later called once,
  // on a pool thread, with its reply. For a name no command has, returns
  // false after calling `on_reply` with the not-found reply on this thread.
  bool dispatch(std::string_view name, std::string args_json, ReplyHandler on_reply);

  // The same, as a future.
  std::future<Reply> invoke(std::string_view name, std::string args_json);

  // Runs the call on the pool and waits for its reply.
  Reply invoke_sync(std::string_view name, std::string_view args_json);

  const Registry& registry() const { return registry_; }

 private:
  Reply run(const detail::Command& command, const std::string& args_json) const;

  const Registry registry_;
  const CommandContext context_;
  runtime::ThreadPool pool_;  // last: joined before the table and context go
};

}  // namespace vorn::app
