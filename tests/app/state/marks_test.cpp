#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include <gtest/gtest.h>

#include "app/state/chat_marks.hpp"
#include "tests/app/temp_files.hpp"

namespace vorn::app {
namespace {

vault::VaultKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return vault::VaultKey(std::span<const std::uint8_t, 32>(bytes));
}

// A reader keeps the list it read, also the empty one of a file not there,
// and reads it again once the file is written, removed or sealed anew, as
// by a second app on the same folder.
TEST(MarkFiles, AKeptListIsReadAgainWhenItsFileChanges) {
  testing::TempDir dir;
  const auto path = dir.path() / ForgottenIds::FILE_NAME;
  MarkFile<ForgottenIds> reader(path);
  MarkFile<ForgottenIds> other(path);
  const vault::VaultKey key = key_of(7);
  const auto holds = [&](std::string_view id) {
    const auto read = reader.read(key);
    return read && read->holds(id);
  };

  ASSERT_TRUE(reader.read(key));
  EXPECT_FALSE(holds("m1"));
  ASSERT_TRUE(other.change(key, [](ForgottenIds& ids) { return ids.add("m1"); }));
  EXPECT_TRUE(holds("m1"));
  ASSERT_TRUE(other.change(key, [](ForgottenIds& ids) { return ids.add("m2"); }));
  EXPECT_TRUE(holds("m2"));
  std::filesystem::remove(path);
  EXPECT_FALSE(holds("m1"));

  // Under another key the file is read again: it does not open.
  ASSERT_TRUE(other.change(key, [](ForgottenIds& ids) { return ids.add("m3"); }));
  EXPECT_TRUE(holds("m3"));
  EXPECT_FALSE(reader.read(key_of(8)));
}

}  // namespace
}  // namespace vorn::app
