#include "core/chat/transcript.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::core::chat {

namespace {

constexpr std::string_view PREAMBLE = "Exported from Vorn. Verdicts are what Vorn saw when each message arrived.\n\n";
constexpr std::uint64_t MS_PER_MINUTE = 60'000;
constexpr std::uint64_t MINUTES_PER_DAY = 24 * 60;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// The proleptic Gregorian date `days` days after 1970-01-01, counted in eras
// of 400 years (146097 days) that begin on 1 March, so that the leap day is
// the last day of its year.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;  // days since 0000-03-01
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  // Day of the era [0, 146096], year of the era [0, 399], day of that year
  // counted from 1 March [0, 365], and its month counted from March [0, 11].
  const auto doe = static_cast<std::uint64_t>(z - era * 146'097);
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// "YYYY-MM-DD HH:MM UTC" of a time in milliseconds since the epoch.
std::string utc_minute(std::uint64_t at_ms) {
  const std::uint64_t minutes = at_ms / MS_PER_MINUTE;
  const std::uint64_t minute_of_day = minutes % MINUTES_PER_DAY;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(minutes / MINUTES_PER_DAY));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, minute_of_day / 60,
                     minute_of_day % 60);
}

// Each line of the text indented, one carriage return dropped from the end of
// a line; a final line feed ends the last line and starts no new one.
void append_text_lines(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "    {}\n", line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string transcript(std::string_view peer, const std::optional<std::string>& own_name,
                       std::span<const Message> messages) {
  std::string out = fmt::format("Conversation with {}\n", peer);
  if (own_name) fmt::format_to(std::back_inserter(out), "As {}\n", *own_name);
  out += PREAMBLE;
  for (const Message& message : messages) {
    const std::string_view author = message.from_me ? (own_name ? std::string_view(*own_name) : "you") : peer;
    const std::string verdict = message.trust.is_verified()
                                    ? std::string("signed")
                                    : fmt::format("NOT VERIFIED \u2014 {}", message.trust.reason());
    fmt::format_to(std::back_inserter(out), "[{}] {} ({})\n", utc_minute(message.at_ms), author, verdict);
    append_text_lines(out, message.text);
    if (message.file) fmt::format_to(std::back_inserter(out), "    (file: {})\n", *message.file);
    if (message.note) fmt::format_to(std::back_inserter(out), "    ({})\n", *message.note);
    out += '\n';
  }
  return out;
}

}  // namespace vorn::core::chat
