// A conversation exported as plain text: the heading, each message's time,
// author and verdict, its lines, file and note.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/transcript.hpp"

namespace vorn::core::chat {
namespace {

// Ends with its own blank line, so the first message heading can follow directly. An "As ..."
// line, when there is one, goes in front of this text.
const std::string PREAMBLE = "Exported from Vorn. Verdicts are what Vorn saw when each message arrived.\n\n";

Message mine(std::string text, std::uint64_t at_ms) {
  Message message;
  message.id = "m";
  message.from_me = true;
  message.text = std::move(text);
  message.at_ms = at_ms;
  return message;
}

// Builds on mine() and then switches the sender, so the two helpers differ only in direction and
// verdict.
Message theirs(std::string text, std::uint64_t at_ms, Trust trust = Trust::verified()) {
  Message message = mine(std::move(text), at_ms);
  message.from_me = false;
  message.trust = std::move(trust);
  return message;
}

// The heading line of a single message at `at_ms` in a transcript without
// own name.
std::string heading_of(std::uint64_t at_ms) {
  const std::string text = transcript("bob", std::nullopt, std::vector<Message>{mine("x", at_ms)});
  // Neither the contact line nor the preamble holds a '[', so the first one found opens the
  // message heading. The slice stops before the newline.
  const std::size_t start = text.find('[');
  return text.substr(start, text.find('\n', start) - start);
}

TEST(Transcript, WithoutOwnNameTheUserIsYou) {
  EXPECT_EQ(PREAMBLE.size(), 75u);
  // This instant is 12:34:56.789 UTC; the heading drops the seconds and milliseconds.
  const std::vector<Message> messages = {mine("hi", 1'709'210'096'789)};
  EXPECT_EQ(transcript("bob", std::nullopt, messages),
            "Conversation with bob\n" + PREAMBLE +
                "[2024-02-29 12:34 UTC] you (signed)\n"
                "    hi\n"
                "\n");
}

TEST(Transcript, OwnNameVerdictsFilesAndNotes) {
  // 60'000 ms is exactly one minute after the epoch, hence 00:01 in the second heading. The reason
  // given to unverified() is printed word for word after the dash.
  Message with_file = theirs("see attached", 60'000, Trust::unverified("it doesn't say who signed it"));
  with_file.file = "attachments/bob/report.pdf";
  with_file.note = "sent from a device bob doesn't list in their profile";
  const std::vector<Message> messages = {mine("hello", 0), with_file};
  EXPECT_EQ(transcript("bob", std::string("alice"), messages),
            "Conversation with bob\n"
            "As alice\n" +
                PREAMBLE +
                "[1970-01-01 00:00 UTC] alice (signed)\n"
                "    hello\n"
                "\n"
                "[1970-01-01 00:01 UTC] bob (NOT VERIFIED \u2014 it doesn't say who signed it)\n"
                "    see attached\n"
                "    (file: attachments/bob/report.pdf)\n"
                "    (sent from a device bob doesn't list in their profile)\n"
                "\n");
}

TEST(Transcript, TimesAreUtcCalendarMinutes) {
  // Times round down to the minute: 59'999 ms is still 00:00. The remaining rows check the leap
  // year rule, where 2000 has a 29 February and 2100 does not, and the last minute of a four-digit
  // year.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "[1970-01-01 00:00 UTC]"},
      {59'999, "[1970-01-01 00:00 UTC]"},
      {951'868'799'999, "[2000-02-29 23:59 UTC]"},       // a leap day of a leap century
      {1'709'210'096'789, "[2024-02-29 12:34 UTC]"},
      {946'684'740'000, "[1999-12-31 23:59 UTC]"},
      {4'107'542'400'000, "[2100-03-01 00:00 UTC]"},     // 2100 has no 29 February
      {253'402'300'740'000, "[9999-12-31 23:59 UTC]"},
  };
  for (const auto& [at_ms, heading] : cases) {
    EXPECT_EQ(heading_of(at_ms), heading + " you (signed)") << at_ms;
  }
}

TEST(Transcript, TextLines) {
  // A newline ends a line and does not start another, so "a\n\n" gives two lines and not three,
  // while empty text gives none. An empty line still gets its four spaces of indent. A final line
  // without a newline also loses one carriage return.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\nb\n", "    a\n    b\n"},
      {"", ""},
      {"one", "    one\n"},
      {"a\n\nb", "    a\n    \n    b\n"},
      {"a\n\n", "    a\n    \n"},
      {"\n", "    \n"},
      {"a\r\r\nb\r", "    a\r\n    b\n"},  // one carriage return per line
  };
  for (const auto& [text, lines] : cases) {
    const std::vector<Message> messages = {theirs(text, 0)};
    // The last "\n" is the blank line that closes each message, present even when the text has no
    // lines.
    EXPECT_EQ(transcript("bob", std::nullopt, messages),
              "Conversation with bob\n" + PREAMBLE + "[1970-01-01 00:00 UTC] bob (signed)\n" + lines + "\n")
        << text;
  }
}

TEST(Transcript, NoMessagesGiveTheHeadingAlone) {
  EXPECT_EQ(transcript("bob", std::nullopt, {}), "Conversation with bob\n" + PREAMBLE);
}

}  // namespace
}  // namespace vorn::core::chat
