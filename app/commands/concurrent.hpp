#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorn::app::commands {

// Runs `query` on a thread of its own. Should no thread be available, the
// query runs when its answer is first waited for instead, so the caller
// still gets every answer, only more slowly. A future from here joins its
// thread when dropped, so whatever `query` refers to must outlive it.
template <class F>
auto start(F query) -> std::future<std::invoke_result_t<F&>> {
  try {
    return std::async(std::launch::async, query);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(query));
  }
}

}  // namespace vorn::app::commands
