/*
 * Moves the work to the heap and queues it as a GLib source that runs once; the source's destroy
 * callback frees it.
 */
#include "app/shell/ui_thread.hpp"

#include <glib.h>

#include <exception>
#include <memory>

#include "util/log.hpp"

namespace vorn::app::shell {

void run_on_ui(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // An exception must not unwind through GLib's C frames, so it is logged here.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& failure) {
          VORN_LOG_ERROR("vorn_lib::shell", "UI task failed err={}", failure.what());
        }
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vorn::app::shell
