#include "app/src/lib/shell/main_thread.hpp"

#include <glib.h>

namespace tessaly::desktop::shell {

void run_on_main_thread(std::function<void()> function) {
  // Always queued: g_main_context_invoke would run it on the calling thread
  // whenever the main loop is not running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(function)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessaly::desktop::shell
