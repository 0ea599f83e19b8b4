/*
 * Builds the keep-awake plugin handler: a closure that shares one inhibition cookie across calls,
 * taking a cookie from GTK on enable and handing it back on disable.
 */
#include "app/src/lib/shell/keep_screen_on.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace tessaly::desktop::shell {

CommandHandler keep_screen_on_plugin() {
  // The desktop's idle inhibition, held until it is disabled again.
  auto cookie = std::make_shared<guint>(0);
  return [cookie](const std::shared_ptr<AppHandle>&, const CommandCall& call) {
    // Other command names are left unanswered, so the router rejects them as not found.
    if (call.name != "keep_screen_on") return false;
    const auto enable = bool_argument(call, "enable");
    if (!enable) {
      call.responder.reject(enable.error());
      return true;
    }
    auto* application = GTK_APPLICATION(g_application_get_default());
    // Enabling while a cookie is held keeps the first one, and disabling while none is held does
    // nothing; both still resolve.
    if (*enable && *cookie == 0) {
      *cookie = gtk_application_inhibit(application, nullptr, GTK_APPLICATION_INHIBIT_IDLE, "A test server is running");
      // Zero from GTK means no inhibition was granted, so the cookie stays unset.
      if (*cookie == 0) {
        call.responder.reject("keeping the screen on is not supported on this desktop");
        return true;
      }
    } else if (!*enable && *cookie != 0) {
      gtk_application_uninhibit(application, *cookie);
      *cookie = 0;
    }
    call.responder.resolve(nullptr);
    return true;
  };
}

}  // namespace tessaly::desktop::shell
