/*
 * Fills and searches the command table, an ordered map, so `names` lists the commands sorted by
 * name.
 */
#include "app/dispatch/command_registry.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::app {

const detail::Command* Registry::find(std::string_view name) const {
  const auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string_view> Registry::names() const {
  std::vector<std::string_view> names;
  names.reserve(commands_.size());
  for (const auto& [name, handler] : commands_) names.emplace_back(name);
  return names;
}

void Registry::insert(std::string_view name, detail::Handler handler) {
  // An existing entry is left untouched, so `added` alone reveals a duplicate.
  const auto [entry, added] = commands_.try_emplace(std::string(name));
  if (!added) {
    // Two areas claiming one name is a build mistake, not a run-time condition.
    std::fprintf(stderr, "command `%.*s` is registered twice\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  // The stored name views the map's key, not the caller's text, which may not live as long; map
  // nodes stay put as commands are added.
  entry->second = detail::Command{entry->first, std::move(handler)};
}

}  // namespace vorn::app
