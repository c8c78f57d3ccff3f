#pragma once

// Desktop notifications through libnotify, shown from a thread of their own:
// showing one is a blocking D-Bus call, and a slow notification service must
// not hold up the window.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::app::shell {

class Notifier {
 public:
  // `icon` is a file path or icon name shown with every notification (may be empty).
  explicit Notifier(std::string icon);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a notification; a failure to show it is logged at debug level.
  void show(std::string title, std::string body);

 private:
  struct Item {
    std::string title;
    std::string body;
  };
  void work(std::stop_token stop);

  const std::string icon_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Item> queue_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace vorn::app::shell
