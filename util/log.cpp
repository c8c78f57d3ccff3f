#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/sink.h>

#include "util/fs.hpp"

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

// Standard error, written by a thread of its own: a line is formatted on the
// thread that logs it and left for the writer, so that a server's request
// neither waits for the write nor, while lines keep coming, wakes anyone.
// The writer gathers lines for GATHERING after the first one and writes
// them with one write() at a time, in the order logged; with nothing
// pending it sleeps until a line comes. A flush (after every warning and
// error, and at exit) writes all that is pending before it returns. Past
// PENDING_BYTES waiting, the thread that logs writes them itself.
class StderrWriter final : public spdlog::sinks::sink {
 public:
  StderrWriter() : formatter_(make_formatter()), thread_([this](std::stop_token stop) { run(stop); }) {
    current_writer().store(this);
  }

  ~StderrWriter() override {
    StderrWriter* self = this;
    current_writer().compare_exchange_strong(self, nullptr);
    thread_.request_stop();
    thread_.join();
    write_out();
  }

  void log(const spdlog::details::log_msg& msg) override {
    bool over = false;
    bool wake = false;
    {
      const std::lock_guard lock(queue_mutex_);
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      pending_.append(formatted.data(), formatted.size());
      over = pending_.size() > PENDING_BYTES;
      wake = std::exchange(writer_asleep_, false);
    }
    if (over) {
      write_out();
    } else if (wake) {
      wake_.notify_one();
    }
  }

  void flush() override { write_out(); }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    const std::lock_guard lock(queue_mutex_);
    formatter_ = std::move(formatter);
  }

  // From a crash handler: what is pending, written at once unless another
  // thread is taking or adding lines just then.
  void write_pending_now() noexcept {
    if (!queue_mutex_.try_lock()) return;
    (void)write_all(STDERR_FILENO, pending_);
    pending_.clear();
    queue_mutex_.unlock();
  }

  static std::atomic<StderrWriter*>& current_writer() {
    static std::atomic<StderrWriter*> current{nullptr};
    return current;
  }

 private:
  static constexpr std::size_t PENDING_BYTES = 256 * 1024;
  static constexpr std::chrono::milliseconds GATHERING{20};

  // Writes what is pending. Whoever writes holds write_mutex_ from taking
  // the lines until they are written, so lines never overtake each other.
  void write_out() {
    const std::lock_guard writing(write_mutex_);
    {
      const std::lock_guard lock(queue_mutex_);
      batch_.swap(pending_);
    }
    // Nowhere to write: the lines are dropped.
    (void)write_all(STDERR_FILENO, batch_);
    batch_.clear();
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(queue_mutex_);
        // Asleep is said again at every look: a flush may take the lines
        // that woke the writer before it looks, and then the next line must
        // wake it once more.
        wake_.wait(lock, stop, [this] {
          writer_asleep_ = pending_.empty();
          return !writer_asleep_;
        });
        // Lines are pending: the ones that follow soon go with them.
        wake_.wait_for(lock, stop, GATHERING, [] { return false; });
      }
      write_out();
    }
  }

  std::mutex write_mutex_;  // taken before queue_mutex_
  std::mutex queue_mutex_;
  std::condition_variable_any wake_;
  std::unique_ptr<spdlog::formatter> formatter_;
  std::string pending_;
  bool writer_asleep_ = false;
  std::string batch_;  // written under write_mutex_
  std::jthread thread_;
};

// Every logger writes to `hub`, whose one destination init() can swap while
// other threads log.
struct State {
  std::mutex mutex;
  Filter filter = *Filter::parse(DEFAULT_FILTER);
  std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = [] {
    auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    hub->set_sinks({std::make_shared<StderrWriter>()});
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
  return init(filter_text, std::make_shared<StderrWriter>());
}

void write_pending_now() noexcept {
  if (StderrWriter* writer = StderrWriter::current_writer().load()) writer->write_pending_now();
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
