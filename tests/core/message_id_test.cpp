#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/chat/history.hpp"
#include "core/chat/message_id.hpp"
#include "util/json.hpp"

namespace {

using vorn::core::chat::History;
using vorn::core::chat::Message;
using vorn::core::chat::MessageId;

const std::string ID_HEX32 = "0123456789abcdef0123456789abcdef";
const std::string ID_HEX64 = ID_HEX32 + "fedcba9876543210fedcba9876543210";

std::string quoted_id(const std::string& text) {
  std::string out;
  vorn::util::json::append_quoted(out, text);
  return out;
}

struct IdCase {
  std::string text;
  bool compact;  // held without a block of its own, or in the small one of the older form
};

// Every text reads back byte for byte, whatever form holds it; the made
// forms are held compactly, every near miss as plain text.
const std::vector<IdCase>& id_cases() {
  static const std::vector<IdCase> all = {
      {"", true},
      {ID_HEX32, true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789abcdef", false},  // capitals are another text
      {ID_HEX32.substr(1), false},
      {ID_HEX32 + "0", false},
      {"1700000000000-" + ID_HEX64, true},
      {"0-" + ID_HEX64, true},
      {"18446744073709551615-" + ID_HEX64, true},
      {"18446744073709551616-" + ID_HEX64, false},  // past 64 bits
      {"01-" + ID_HEX64, false},                    // a leading zero
      {"+1-" + ID_HEX64, false},
      {"-" + ID_HEX64, false},
      {"12-" + ID_HEX64.substr(1), false},
      {"12-" + ID_HEX64 + "-x", false},
      {"12-" + ID_HEX32, false},
      {"b" + std::string(70, 'c'), false},
      {"a txid with \"quotes\", \\ and ünïcödé", false},
  };
  return all;
}

TEST(MessageIdForms, ReadBackByteForByteAndCompareAsTheirTexts) {
  static_assert(sizeof(MessageId) <= 24);
  for (const IdCase& row : id_cases()) {
    SCOPED_TRACE(row.text);
    const MessageId id(row.text);
    EXPECT_EQ(id.str(), row.text);
    EXPECT_EQ(id.size(), row.text.size());
    EXPECT_EQ(id.empty(), row.text.empty());
    EXPECT_EQ(id.allocated() <= 40, row.compact) << id.allocated();
    const MessageId copy = id;
    EXPECT_EQ(copy, id);
    EXPECT_EQ(copy.hash(), id.hash());
    MessageId assigned = "something else";
    assigned = copy;
    EXPECT_EQ(assigned.str(), row.text);
    for (const IdCase& other : id_cases()) {
      EXPECT_EQ(MessageId(other.text) == id, other.text == row.text) << other.text;
    }
  }
}

// A history holding every form writes the same text it read, and reads it
// again as the same history.
TEST(MessageIdForms, AHistoryWritesEachIdAsItCame) {
  History history;
  std::uint64_t at = 1;
  for (const IdCase& row : id_cases()) {
    if (row.text.empty()) continue;
    history.add("alice", Message{.id = row.text, .from_me = false, .text = "hi", .at_ms = at++});
  }
  const std::string text = history.to_json_text();
  for (const IdCase& row : id_cases()) {
    if (!row.text.empty()) {
      EXPECT_NE(text.find(quoted_id(row.text)), std::string::npos) << row.text;
    }
  }
  auto read = History::from_json_text(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, history);
  EXPECT_EQ(read->to_json_text(), text);
  for (const IdCase& row : id_cases()) {
    if (!row.text.empty()) {
      EXPECT_TRUE(read->holds(row.text)) << row.text;
    }
  }
  EXPECT_FALSE(read->holds("1700000000001-" + ID_HEX64));
}

}  // namespace
