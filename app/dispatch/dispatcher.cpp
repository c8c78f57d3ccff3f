#include "app/dispatch/dispatcher.hpp"

#include <malloc.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app {

namespace {

constexpr std::string_view DISPATCHER_LOG_TARGET = "vorn_lib::dispatcher";

// Large replies (a long conversation opened, a big search) are given back
// to the system once answered. Every pool thread allocates from a heap of
// its own, and a heap keeps what was freed in it for its thread's next use:
// replies made on many threads would each leave one reply's worth of freed
// memory behind for good. Blocks this large come straight from the system
// and go straight back to it when freed (wherever that is), and after such
// a reply the pool thread's heaps hand back what the reply's making freed.
constexpr std::size_t LARGE_REPLY_BYTES = std::size_t{1} << 20;

void map_large_blocks() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_REPLY_BYTES)); });
}

Reply not_found(std::string_view name) {
  return {Reply::Outcome::not_found, fmt::format("Command {} not found", util::shorten(name))};
}

Reply invalid_args(std::string_view key, std::string_view name, std::string_view reason) {
  return {Reply::Outcome::invalid_args,
          fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason)};
}

Reply rejected(const CommandError& error) {
  return {Reply::Outcome::rejected, error.rejection_text()};
}

}  // namespace

Dispatcher::Dispatcher(Registry registry, CommandContext context, std::size_t pool_threads)
    : registry_(std::move(registry)),
      context_(std::move(context)),
      pool_({.name = "vorn-cmd", .max_threads = pool_threads}) {
  map_large_blocks();
}

bool Dispatcher::dispatch(std::string_view name, std::string args_json, ReplyHandler on_reply) {
  const detail::Command* command = registry_.find(name);
  if (command == nullptr) {
    on_reply(not_found(name));
    return false;
  }
  // The table outlives the pool's threads, so the task can borrow the command.
  // The handler is shared so that a call the pool refuses can still be answered.
  auto reply = std::make_shared<ReplyHandler>(std::move(on_reply));
  const bool started =
      pool_.submit([this, command, reply, args = std::move(args_json)] {
        Reply answer = run(*command, args);
        const bool large = answer.body.size() >= LARGE_REPLY_BYTES;
        (*reply)(std::move(answer));
        if (large) (void)::malloc_trim(0);
      });
  if (!started) {
    (*reply)(rejected(CommandError::internal(
        fmt::format("the command `{}` could not be started", name))));
  }
  return true;
}

std::future<Reply> Dispatcher::invoke(std::string_view name, std::string args_json) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> future = promise->get_future();
  dispatch(name, std::move(args_json),
           [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future;
}

Reply Dispatcher::invoke_sync(std::string_view name, std::string_view args_json) {
  return invoke(name, std::string(args_json)).get();
}

Reply Dispatcher::run(const detail::Command& command, const std::string& args_json) const {
  const std::string_view name = command.name;
  // Read as documents are: a profile document's integer beyond 64 bits is
  // the nearest double, as everywhere else a document is read. An integer
  // argument that large still fails, by its type.
  auto args = util::json::parse_strict(args_json, core::profile::DOCUMENT_PARSE_OPTIONS);
  if (!args) {
    return {Reply::Outcome::invalid_args,
            fmt::format("invalid argument object for command `{}`: {}", name, args.error().message)};
  }
  if (!args->is_object()) {
    return {Reply::Outcome::invalid_args,
            fmt::format("invalid argument object for command `{}`: {}", name,
                        util::json::invalid_type(*args, "a map").message)};
  }

  detail::Outcome outcome = [&]() -> detail::Outcome {
    try {
      return command.handler(context_, *args);
    } catch (const std::exception& failure) {
      VORN_LOG_ERROR(DISPATCHER_LOG_TARGET, "command failed unexpectedly command={} err={}", name,
                     failure.what());
    } catch (...) {
      VORN_LOG_ERROR(DISPATCHER_LOG_TARGET, "command failed unexpectedly command={} err=unknown exception",
                     name);
    }
    return CommandError::internal(fmt::format("the command `{}` failed unexpectedly", name));
  }();

  if (auto* argument = std::get_if<detail::ArgumentError>(&outcome)) {
    return invalid_args(argument->key, name, argument->reason);
  }
  if (auto* error = std::get_if<CommandError>(&outcome)) {
    return rejected(*error);
  }
  if (auto* text = std::get_if<JsonText>(&outcome)) {
    return {Reply::Outcome::resolved, std::move(text->text)};
  }
  try {
    return {Reply::Outcome::resolved, std::get<util::json::OrderedJson>(outcome).dump()};
  } catch (const std::exception& failure) {
    // A text of the result that is not UTF-8: refuse rather than alter it.
    VORN_LOG_ERROR(DISPATCHER_LOG_TARGET, "cannot write command result command={} err={}", name,
                   failure.what());
    return rejected(CommandError::internal(
        fmt::format("the result of `{}` could not be written as JSON", name)));
  }
}

}  // namespace vorn::app
