#include "util/log.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorn::util::log {
namespace {

std::optional<Level> parse_level(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return Level::err;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == ':' || c == '-';
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The level as a fixed-width upper-case word: "ERROR", " WARN", " INFO".
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case Level::trace: word = "TRACE"; break;
      case Level::debug: word = "DEBUG"; break;
      case Level::info: word = " INFO"; break;
      case Level::warn: word = " WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  return formatter;
}

// Every logger writes to `hub`, whose one destination init() can swap while
// other threads log.
struct State {
  std::mutex mutex;
  Filter filter = *Filter::parse(DEFAULT_FILTER);
  std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = [] {
    auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    hub->set_sinks({err});
    return hub;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        const std::string_view target = trim_blanks(piece.substr(0, eq));
        const auto level = parse_level(trim_blanks(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        auto same = std::find_if(filter.directives.begin(), filter.directives.end(),
                                 [&](const auto& d) { return d.first == target; });
        if (same != filter.directives.end()) {
          same->second = *level;
        } else {
          filter.directives.emplace_back(std::string(target), *level);
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, directive_level] : directives) {
    const bool matches =
        target == prefix || (target.size() > prefix.size() + 1 && target.starts_with(prefix) &&
                             target.substr(prefix.size(), 2) == "::");
    if (matches && (!found || prefix.size() > best)) {
      found = true;
      best = prefix.size();
      level = directive_level;
    }
  }
  return level;
}

bool init(std::optional<std::string_view> filter_text, spdlog::sink_ptr sink) {
  auto& s = state();
  std::optional<Filter> parsed = filter_text ? Filter::parse(*filter_text) : std::nullopt;
  const bool valid = !filter_text || parsed.has_value();
  if (!parsed) parsed = Filter::parse(DEFAULT_FILTER);

  std::lock_guard lock(s.mutex);
  s.filter = std::move(*parsed);
  if (sink) {
    sink->set_formatter(make_formatter());
    s.hub->set_sinks({std::move(sink)});
  }
  for (auto& [target, l] : s.loggers) l->set_level(s.filter.level_for(target));
  return valid;
}

bool init(std::optional<std::string_view> filter_text) {
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return init(filter_text, std::move(err));
}

// Loggers are kept here rather than in spdlog's registry: the registry would
// hand them its own pattern and global level, and ours come from the filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), s.hub);
  l->set_level(s.filter.level_for(target));
  l->flush_on(Level::warn);
  s.loggers.emplace(std::string(target), l);
  return l;
}

}  // namespace vorn::util::log
