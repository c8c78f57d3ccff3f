#pragma once

// The table of commands: each name with its typed arguments and its body.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch/command_context.hpp"
#include "app/dispatch/command_error.hpp"
#include "util/json.hpp"

namespace vorn::app {

// One argument of a command: its key in the argument object (lowerCamelCase)
// and the type its value decodes to with the strict JSON rules. An argument of
// type std::optional<T> is optional: an absent key and null both give
// std::nullopt. Every other argument is required. Keys a command does not
// declare are ignored.
template <class T>
struct Arg {
  std::string_view key;
};

template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return Arg<T>{key};
}

// A command's result already written as JSON text, for records that have a
// writer of their own: the text is the reply byte for byte. The body vouches
// that it is one JSON value.
struct JsonText {
  std::string text;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
struct is_command_result : std::false_type {};
template <class T>
struct is_command_result<CommandResult<T>> : std::true_type {
  using value_type = T;
};

// An argument that is missing or does not decode: the key and the reader's reason.
struct ArgumentError {
  std::string key;
  std::string reason;
};

// What a command's handler answers: the result as JSON (or as its text), the
// body's failure, or the argument that kept the body from running.
using Outcome = std::variant<util::json::OrderedJson, JsonText, CommandError, ArgumentError>;

// `args` is always a JSON object here.
using Handler = std::function<Outcome(const CommandContext&, const util::json::Json& args)>;

struct Command {
  std::string_view name;  // views the table's own key
  Handler handler;
};

template <class T>
tl::expected<T, std::string> decode_argument(const util::json::Json& args, const std::string& key) {
  const auto found = args.find(key);
  if constexpr (is_optional<T>::value) {
    if (found == args.end() || found->is_null()) return T{};
    auto value = util::json::decode<typename is_optional<T>::inner>(*found);
    if (!value) return tl::unexpected(std::move(value.error().message));
    return T{std::move(*value)};
  } else {
    if (found == args.end()) return tl::unexpected(util::json::missing_field(key).message);
    auto value = util::json::decode<T>(*found);
    if (!value) return tl::unexpected(std::move(value.error().message));
    return std::move(*value);
  }
}

template <class T>
void read_argument(const util::json::Json& args, const std::string& key, std::optional<T>& slot,
                   std::optional<ArgumentError>& failure) {
  if (failure) return;  // the first bad argument is the one reported
  auto value = decode_argument<T>(args, key);
  if (value) {
    slot.emplace(std::move(*value));
  } else {
    failure = ArgumentError{key, std::move(value.error())};
  }
}

// A body's success value as JSON: nothing is null, an optional is its value or
// null, everything else goes through nlohmann's conversion (records provide
// `to_json(OrderedJson&, const Record&)` and keep their field order).
template <class T>
util::json::OrderedJson result_json(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (is_optional<V>::value) {
    if (!value) return nullptr;
    return result_json(std::move(*value));
  } else {
    return util::json::OrderedJson(std::forward<T>(value));
  }
}

template <class... Ts, class Body, std::size_t... I>
Outcome run(const Body& body, const CommandContext& context, const util::json::Json& args,
            const std::array<std::string, sizeof...(Ts)>& keys, std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> values;
  std::optional<ArgumentError> failure;
  (read_argument<Ts>(args, keys[I], std::get<I>(values), failure), ...);
  if (failure) return std::move(*failure);

  auto result = std::invoke(body, context, std::move(*std::get<I>(values))...);
  if (!result) return std::move(result.error());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return util::json::OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<typename decltype(result)::value_type, JsonText>) {
    return std::move(*result);
  } else {
    return result_json(std::move(*result));
  }
}

}  // namespace detail

// The command table: every command of the application by its exact name, its
// arguments and its body. Each area registers its own commands; a command
// whose body is not built is simply absent.
class Registry {
 public:
  Registry() = default;
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers command `name`. `body` is called as
  //   body(const CommandContext&, Ts...) -> CommandResult<R>
  // with the decoded arguments in the order given; R is void (the command
  // answers null), a std::optional (null when empty), OrderedJson, JsonText
  // (sent as it is), or any type nlohmann can write as OrderedJson. Registering a name twice is a
  // programming error and stops the process.
  template <class Body, class... Ts>
  void add(std::string_view name, Body body, Arg<Ts>... args) {
    static_assert(std::is_invocable_v<const Body&, const CommandContext&, Ts&&...>,
                  "a command body takes (const CommandContext&, the declared argument types...)");
    using Result = std::invoke_result_t<const Body&, const CommandContext&, Ts&&...>;
    static_assert(detail::is_command_result<Result>::value,
                  "a command body returns CommandResult<T>");
    insert(name, [body = std::move(body), keys = std::array<std::string, sizeof...(Ts)>{
                                              std::string(args.key)...}](
                     const CommandContext& context, const util::json::Json& object) {
      return detail::run<Ts...>(body, context, object, keys, std::index_sequence_for<Ts...>{});
    });
  }

  // The command called exactly `name` (byte for byte, case-sensitive), or null.
  const detail::Command* find(std::string_view name) const;

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return commands_.size(); }
  std::vector<std::string_view> names() const;

 private:
  void insert(std::string_view name, detail::Handler handler);

  std::map<std::string, detail::Command, std::less<>> commands_;
};

}  // namespace vorn::app
