#pragma once
// One application window: a GTK window holding a webview that shows a
// frontend page with the page bridge injected.

#include "app/src/lib/shell/command.hpp"
#include "app/src/lib/shell/context.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tessaly::desktop::shell {

// Main thread only, like everything GTK.
class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
 public:
  using CallReceiver = std::function<void(CommandCall call)>;

  static std::shared_ptr<WebviewWindow> open(GtkApplication* application, WebKitWebContext* web_context,
                                             const WindowConfig& config, std::string_view bridge_script,
                                             CallReceiver on_call);

  const std::string& label() const { return label_; }

  // Lets the page receive the event from now until its next load.
  void listen(const std::string& event) { listened_.insert(event); }
  // Delivers the event when the page listens to it.
  void emit(const std::string& event, const std::string& json_payload);

  WebviewWindow(std::string label, CallReceiver on_call) : label_(std::move(label)), on_call_(std::move(on_call)) {}

 private:
  void receive_message(const std::string& message);
  void answer(long long id, bool ok, const std::string& payload);
  void evaluate(const std::string& script);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  std::string label_;
  CallReceiver on_call_;
  WebKitWebView* view_ = nullptr;  // null once the window is gone
  std::set<std::string> listened_;
};

}  // namespace tessaly::desktop::shell
