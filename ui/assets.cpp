/*
 * Finds embedded files by exact path in a constant table.
 */
#include "ui/assets.hpp"

#include <algorithm>
#include <cstddef>

namespace vorn::ui {
namespace detail {
// Written by embed_assets.py, sorted by path.
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace detail

std::span<const Asset> all_assets() {
  return {detail::kAssets, detail::kAssetCount};
}

const Asset* find_asset(std::string_view path) {
  const auto assets = all_assets();
  // Binary search, so the table must stay sorted by path. It stops at the first path not below the
  // wanted one, which may be another.
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

}  // namespace vorn::ui
