/*
 * Pins down the JSON that a CommandError turns into, which callers parse. There are two forms:
 * to_json writes kind, message, then data, while rejection_text writes the same content with
 * sorted keys. The tests also cover the code string of each kind, a message that is not UTF-8,
 * building from a file error, and placing an error inside a larger reply.
 */
#include "app/dispatch/command_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <system_error>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

using util::json::Json;
using util::json::OrderedJson;

TEST(CommandErrorTest, KindCodesAreTheTwentyFourWireCodes) {
  const std::vector<std::pair<ErrorKind, std::string_view>> expected = {
      {ErrorKind::internal, "internal"},
      {ErrorKind::file_io, "file_io"},
      {ErrorKind::not_found, "not_found"},
      {ErrorKind::invalid_input, "invalid_input"},
      {ErrorKind::config, "config"},
      {ErrorKind::unauthorized, "unauthorized"},
      {ErrorKind::unsupported, "unsupported"},
      {ErrorKind::rpc, "rpc"},
      {ErrorKind::protocol, "protocol"},
      {ErrorKind::unreachable, "unreachable"},
      {ErrorKind::not_your_key, "not_your_key"},
      {ErrorKind::wallet_not_set_up, "wallet_not_set_up"},
      {ErrorKind::name_taken, "name_taken"},
      {ErrorKind::seed_already_set, "seed_already_set"},
      {ErrorKind::resolver, "resolver"},
      {ErrorKind::damaged_file, "damaged_file"},
      {ErrorKind::wrong_passphrase, "wrong_passphrase"},
      {ErrorKind::wrong_password, "wrong_password"},
      {ErrorKind::not_enough_funds, "not_enough_funds"},
      {ErrorKind::payment_required, "payment_required"},
      {ErrorKind::blocked, "blocked"},
      {ErrorKind::bmm_failed, "bmm_failed"},
      {ErrorKind::chat_offline, "chat_offline"},
      {ErrorKind::chat_undelivered, "chat_undelivered"},
      {ErrorKind::node, "node"},
  };
  // Stops here if the table and ERROR_KIND_COUNT disagree, so a kind added to the count needs a
  // row above.
  ASSERT_EQ(expected.size(), ERROR_KIND_COUNT);
  // Collects the codes actually returned; two kinds sharing one code would leave the set smaller
  // than the count.
  std::set<std::string_view> seen;
  for (const auto& [kind, code] : expected) {
    EXPECT_EQ(kind_code(kind), code);
    seen.insert(kind_code(kind));
  }
  EXPECT_EQ(seen.size(), ERROR_KIND_COUNT);
}

TEST(CommandErrorTest, ObjectFormWritesDataOnlyWhenPresent) {
  const CommandError plain(ErrorKind::not_found, "no BitName called `alice` is registered");
  EXPECT_EQ(util::json::dump_compact(plain.to_json()),
            R"({"kind":"not_found","message":"no BitName called `alice` is registered"})");

  const CommandError priced(ErrorKind::payment_required, "bob charges 500 sats",
                            OrderedJson{{"price_sats", 500}});
  EXPECT_EQ(util::json::dump_compact(priced.to_json()),
            R"({"kind":"payment_required","message":"bob charges 500 sats","data":{"price_sats":500}})");

  // Data that is present but null differs from absent data: the key is still written, as
  // "data":null.
  const CommandError null_data(ErrorKind::rpc, "m", OrderedJson(nullptr));
  EXPECT_EQ(util::json::dump_compact(null_data.to_json()),
            R"({"kind":"rpc","message":"m","data":null})");
}

TEST(CommandErrorTest, RejectionHasItsKeysSorted) {
  const CommandError priced(ErrorKind::payment_required, "bob charges 500 sats",
                            OrderedJson{{"price_sats", 500}});
  // Sorting puts data before kind and message, unlike the object form, though both hold the same
  // values.
  EXPECT_EQ(priced.rejection_text(),
            R"({"data":{"price_sats":500},"kind":"payment_required","message":"bob charges 500 sats"})");
  EXPECT_EQ(CommandError::internal("x").rejection_text(), R"({"kind":"internal","message":"x"})");
}

// The stray byte 0xff is replaced by U+FFFD, the three bytes ef bf bd, so the text parses strictly
// and the rest of the path survives.
TEST(CommandErrorTest, RejectionOfANonUtf8MessageIsStillJson) {
  // A path read from the disk need not be UTF-8.
  const CommandError error(ErrorKind::file_io, "cannot read /tmp/\xff.txt: denied");
  const std::string text = error.rejection_text();
  const auto parsed = util::json::parse_strict(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ((*parsed)["kind"], "file_io");
  EXPECT_EQ((*parsed)["message"], "cannot read /tmp/\xef\xbf\xbd.txt: denied");
}

// The kind stays internal although the source is a file error with a permission_denied code; only
// its display text is carried over.
TEST(CommandErrorTest, InternalFromAnIoErrorKeepsItsDisplayText) {
  util::FileError io;
  io.message = "cannot write /home/u/settings.json: Permission denied";
  io.code = std::make_error_code(std::errc::permission_denied);
  const CommandError error = CommandError::internal(io);
  EXPECT_EQ(error.kind, ErrorKind::internal);
  EXPECT_EQ(error.message, io.display());
  EXPECT_FALSE(error.data.has_value());
}

TEST(CommandErrorTest, EmbeddedInAReplyAndOptional) {
  OrderedJson reply = OrderedJson::object();
  reply["reachable"] = false;
  // Assigning the error nests its object form, so the keys keep the order kind, message; an empty
  // optional becomes null below.
  reply["error"] = CommandError(ErrorKind::unreachable, "down");
  reply["none"] = to_json_or_null(std::nullopt);
  EXPECT_EQ(util::json::dump_compact(reply),
            R"({"reachable":false,"error":{"kind":"unreachable","message":"down"},"none":null})");
  EXPECT_EQ(to_json_or_null(CommandError::internal("x")), CommandError::internal("x").to_json());
}

}  // namespace
}  // namespace vorn::app
