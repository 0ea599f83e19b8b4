/*
 * Implements the application handle for GTK. Data paths come from the data_dir helpers and browser
 * launches go through GIO. Events are queued to the main loop and sent to every window in the
 * shared window list until close() stops new ones.
 */
#include "app/src/lib/shell/gtk_app_handle.hpp"

#include "app/src/lib/shell/data_dir.hpp"
#include "app/src/lib/shell/main_thread.hpp"

#include <gio/gio.h>

namespace tessaly::desktop::shell {

std::shared_ptr<WebviewWindow> WindowList::find(const std::string& label) const {
  for (const auto& window : windows) {
    // The first window with a matching label wins; null when none matches.
    if (window->label() == label) return window;
  }
  return nullptr;
}

GtkAppHandle::GtkAppHandle(std::string identifier, runtime::Executor executor, std::shared_ptr<WindowList> windows,
                           std::any state)
    : identifier_(std::move(identifier)),
      executor_(std::move(executor)),
      windows_(std::move(windows)),
      state_(std::move(state)) {}

Result<std::filesystem::path> GtkAppHandle::app_data_dir() const { return shell::app_data_dir(identifier_); }

boost::asio::any_io_executor GtkAppHandle::executor() const { return executor_; }

bool GtkAppHandle::open_in_browser(const std::string& url) const {
  // The address goes to GIO as data; no shell ever sees it.
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  // The error detail is discarded; callers see only the boolean.
  if (error != nullptr) g_error_free(error);
  return opened;
}

bool GtkAppHandle::emit_to_all(std::string_view event, std::string_view json_payload) {
  // After close(), nothing is queued and the event reports false.
  if (!open_) return false;
  // The lambda captures the list's shared pointer and copies of both strings because it runs later
  // on the main thread, the only place the list may be read; each window then drops events its
  // page does not listen to.
  run_on_main_thread([windows = windows_, event = std::string(event), payload = std::string(json_payload)] {
    for (const auto& window : windows->windows) window->emit(event, payload);
  });
  return true;
}

}  // namespace tessaly::desktop::shell
