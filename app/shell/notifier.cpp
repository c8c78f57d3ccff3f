#include "app/shell/notifier.hpp"

#include <pthread.h>

#include <libnotify/notify.h>

#include "app/shell/glib_ptr.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {

Notifier::Notifier(std::string icon)
    : icon_(std::move(icon)), thread_([this](std::stop_token stop) { work(std::move(stop)); }) {}

Notifier::~Notifier() {
  thread_.request_stop();
  wake_.notify_all();
}

void Notifier::show(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    // A service that cannot keep up gets the newest ones.
    if (queue_.size() >= 32) queue_.pop_front();
    queue_.push_back({std::move(title), std::move(body)});
  }
  wake_.notify_one();
}

void Notifier::work(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "vorn-notify");
  // libnotify's D-Bus proxy delivers its signals to this thread's own context,
  // which is drained after every notification, never to the UI thread's.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  if (!notify_is_initted()) notify_init("Vorn");
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    auto notification = adopt(notify_notification_new(item.title.c_str(), item.body.c_str(),
                                                      icon_.empty() ? nullptr : icon_.c_str()));
    notify_notification_set_app_name(notification.get(), "Vorn");
    GError* raw = nullptr;
    if (!notify_notification_show(notification.get(), &raw)) {
      GErrorPtr error(raw);
      VORN_LOG_DEBUG("vorn_lib", "cannot show a notification err={}", error_text(error.get()));
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  notify_uninit();
  // Dropping the proxy queues its clean-up on this context: let it run.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace vorn::app::shell
