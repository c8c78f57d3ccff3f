/*
 * Checks how filter text is parsed, how a target finds its level, how a line is laid out and how
 * lines reach standard error. The LogFilter tests work on parsed values alone. The others install
 * a filter and a destination with init, log through the macros and read the text back. That
 * setting outlives a single test, so they go back with init(std::nullopt).
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

using namespace vorn::util::log;

TEST(LogFilter, ParsesValidFilters) {
  const struct {
    const char* text;
    // With no bare level in the text the default is off, so "vorn_lib=debug" leaves other targets
    // silent.
    Level default_level;
    // A repeated target counts once and the empty part after a trailing comma is not counted.
    std::size_t directives;
  } cases[] = {
      {"info", Level::info, 0},
      {"info,vorn_lib=debug", Level::info, 1},
      {" warn , vorn_lib::state = trace ", Level::warn, 1},
      {"vorn_lib=debug", Level::off, 1},
      {"DEBUG", Level::debug, 0},
      {"off", Level::off, 0},
      {"error,", Level::err, 0},
      {"trace,a=info,b::c=off", Level::trace, 2},
      {"vorn_lib=debug,vorn_lib=error", Level::off, 1},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.text);
    // Stops here on a refused filter, since the next lines dereference the result.
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->default_level, c.default_level) << c.text;
    EXPECT_EQ(f->directives.size(), c.directives) << c.text;
  }
}

TEST(LogFilter, RefusesInvalidFilters) {
  // A comma with nothing before it is refused although "error," is accepted, and "warning" is not
  // another spelling of "warn".
  for (const char* text : {"", " ", ",", "loud", "vorn_lib=", "=debug", "vorn_lib=loud", "a b=info",
                           "vorn_lib[span]=debug", "info;debug", "vorn_lib=debug=trace", "warning"}) {
    EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
  }
}

TEST(LogFilter, LongestPrefixAtAPathBoundaryWins) {
  // The longer vorn_lib::state stands before vorn_lib, so a plain last-match rule would fail here.
  const auto f = *Filter::parse("warn,vorn_lib::state=trace,vorn_lib=debug,vorn_core::chat=off");
  const struct {
    const char* target;
    Level level;
  } cases[] = {
      {"vorn_lib", Level::debug},
      {"vorn_lib::state", Level::trace},
      {"vorn_lib::state::save", Level::trace},
      {"vorn_lib::statex", Level::debug},
      {"vorn_lib::stat", Level::debug},
      {"vorn_libx", Level::warn},
      {"vorn_lib:", Level::warn},
      {"vorn_core", Level::warn},
      {"vorn_core::chat::dm", Level::off},
      {"", Level::warn},
  };
  // A prefix matches only where the target ends or goes on with "::". So vorn_lib::statex falls
  // back to vorn_lib and gets debug, while vorn_libx matches no directive and gets the default,
  // warn.
  for (const auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;

  // For the same target the later directive wins.
  EXPECT_EQ(Filter::parse("vorn_lib=debug,vorn_lib=error")->level_for("vorn_lib::x"), Level::err);
  EXPECT_EQ(Filter::parse(DEFAULT_FILTER)->level_for("vorn_lib::commands"), Level::debug);
  EXPECT_EQ(Filter::parse(DEFAULT_FILTER)->level_for("vorn_core::chat"), Level::info);
}

class LogOutput : public ::testing::Test {
 protected:
  // Runs while out_ still exists: the sink keeps a reference to that stream, so logging must let
  // go of it first.
  void TearDown() override { init(std::nullopt); }
  std::ostringstream out_;
  // Must stay below out_, as members are built in the order they are declared.
  spdlog::sink_ptr sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
};

TEST_F(LogOutput, WritesTimeLevelTargetAndMessage) {
  ASSERT_TRUE(init("info,vorn_lib::noisy=error", sink_));
  VORN_LOG_INFO("vorn_lib::state", "saved {} items key={}", 3, "value");
  VORN_LOG_DEBUG("vorn_lib::state", "not shown");
  VORN_LOG_WARN("vorn_lib::noisy", "not shown either");
  VORN_LOG_ERROR("vorn_lib::noisy", "shown");
  // The level is padded to five characters, hence two spaces before INFO and one before ERROR.
  // regex_match needs the whole text to fit, so either of the hidden lines would fail it.
  const std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO vorn_lib::state: saved 3 items key=value\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ERROR vorn_lib::noisy: shown\n");
  EXPECT_TRUE(std::regex_match(out_.str(), expected)) << out_.str();
}

TEST_F(LogOutput, InvalidFilterFallsBackToTheDefaultAndRelevelsLoggers) {
  ASSERT_TRUE(init("off", sink_));
  // Held across the init calls below to show that a logger handed out earlier gets the new levels
  // too.
  const auto l = logger("vorn_lib::relevel");
  EXPECT_EQ(l->level(), Level::off);

  // A refused filter returns false but still takes effect as the default one: vorn_lib at debug,
  // others at info.
  EXPECT_FALSE(init("vorn_lib=shouting", sink_));
  EXPECT_EQ(l->level(), Level::debug);
  EXPECT_EQ(logger("vorn_core::x")->level(), Level::info);
  EXPECT_EQ(logger("vorn_lib::relevel"), l);  // cached per target

  EXPECT_TRUE(init(std::nullopt, sink_));
  EXPECT_EQ(l->level(), Level::debug);
}

// Standard error is written by a thread of its own: lines come in the order
// logged, a warning brings itself and every line before it out at once, and
// lines logged without one come out by themselves soon after.
TEST(LogToStderr, LinesComeInOrderAndAWarningBringsThemOutAtOnce) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/vorn-log-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so that it can be put back at the end.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);
  // Reads with pread at its own position: after dup2 the file and standard error share one offset,
  // and a plain read would move the place where the next lines are written.
  const auto written = [&] {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  };
  const auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };

  ASSERT_TRUE(init("info"));
  for (int i = 0; i < 100; ++i) VORN_LOG_INFO("vorn_hub", "line {}", i);
  VORN_LOG_WARN("vorn_hub", "the warning");
  // Read without any wait, so the lines must be out by the time the warning call returns.
  const std::string at_once = written();
  EXPECT_EQ(count(at_once, ": line "), 100u);
  EXPECT_LT(at_once.find(": line 99\n"), at_once.find(": the warning\n"));
  for (int i = 1; i < 100; ++i) {
    EXPECT_LT(at_once.find(": line " + std::to_string(i - 1) + "\n"), at_once.find(": line " + std::to_string(i) + "\n"));
  }

  VORN_LOG_INFO("vorn_hub", "later");
  // The wait ends as soon as the line shows up; five seconds is only the limit for a failing run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count(written(), ": later\n") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count(written(), ": later\n"), 1u);

  // A warning that writes the lines out just after one of them woke the
  // writer leaves it waiting for the next: it must still come out by itself.
  for (int round = 0; round < 50; ++round) {
    VORN_LOG_INFO("vorn_hub", "woke {}", round);
    VORN_LOG_WARN("vorn_hub", "flushed {}", round);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string mark = fmt::format(": after {}\n", round);
    VORN_LOG_INFO("vorn_hub", "after {}", round);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count(written(), mark) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(count(written(), mark), 1u) << "round " << round;
    // One failed round is enough; going on could cost five seconds for each round left.
    if (count(written(), mark) != 1u) break;
  }

  // Taking another destination writes what is left first.
  VORN_LOG_INFO("vorn_hub", "last");
  // No wait follows, so init itself must have written the line before returning.
  init(std::nullopt);
  EXPECT_EQ(count(written(), ": last\n"), 1u);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);
}

}  // namespace
