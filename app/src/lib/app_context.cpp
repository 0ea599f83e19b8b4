/*
 * Fills the shell's AppContext with the program's names and version, its single main window, the
 * embedded page, icon and bridge script, and the permission table. context_thread_main runs that
 * build on a separate thread and hands back either the context or the thrown exception through the
 * slot it is given.
 */
#include "app/src/lib/app_context.hpp"

#include "app/src/lib/embedded_assets.hpp"
#include "app/src/lib/shell/keep_screen_on.hpp"

#include <string>

namespace tessaly::desktop {

shell::AppContext build_app_context(shell::EmbeddedFrontend frontend) {
  shell::AppContext context;
  context.product_name = "Tessaly-Server";
  // The version and package name come from the build (the project's version).
  context.version = TESSALY_VERSION;
  context.identifier = kIdentifier;
  context.package =
      shell::PackageInfo{"Tessaly-Server",
                         shell::SemanticVersion{TESSALY_VERSION_MAJOR, TESSALY_VERSION_MINOR, TESSALY_VERSION_PATCH},
                         TESSALY_PACKAGE_NAME};
  context.windows = {shell::WindowConfig{kMainWindow, "index.html", "Tessaly-Server", 980, 650, "#0f172a"}};
  context.frontend = std::move(frontend);
  context.default_window_icon = embedded_window_icon();
  context.bridge_script = embedded_bridge_script();
  // The application's own commands need no entry: every window may call them.
  context.permissions = {
      {kMainWindow, {"plugin:event|listen", std::string("plugin:") + shell::kKeepScreenOnPlugin + "|keep_screen_on"}}};
  return context;
}

void* context_thread_main(void* slot) {
  auto& record = *static_cast<ContextThreadSlot*>(slot);
  // No exception may leave a pthread start routine, so any throw is stored for the thread that
  // reads the slot.
  try {
    // The frontend is moved out of the slot; afterwards only context or failure carries the
    // result.
    record.context = build_app_context(std::move(record.frontend));
  } catch (...) {
    record.failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace tessaly::desktop
