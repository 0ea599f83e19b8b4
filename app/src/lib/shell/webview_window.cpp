#include "app/src/lib/shell/webview_window.hpp"

#include "app/src/lib/shell/frontend_scheme.hpp"
#include "app/src/lib/shell/main_thread.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaly::desktop::shell {
namespace {

constexpr const char* kMessageHandler = "tessaly";

}  // namespace

std::shared_ptr<WebviewWindow> WebviewWindow::open(GtkApplication* application, WebKitWebContext* web_context,
                                                   const WindowConfig& config, std::string_view bridge_script,
                                                   CallReceiver on_call) {
  auto self = std::make_shared<WebviewWindow>(config.label, std::move(on_call));
  // The signal handlers hold the window record for as long as GTK holds them.
  auto* holder = new std::shared_ptr<WebviewWindow>(self);
  const auto release = [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WebviewWindow>*>(data); };

  auto* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  auto* script = webkit_user_script_new(std::string(bridge_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  self->view_ = view;
  // The pages are a few boxes and lines of text: drawn without the GPU path,
  // whose set-up delays the first frame by seconds where there is no GPU.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GdkRGBA background;
  if (gdk_rgba_parse(&background, config.background.c_str())) {
    webkit_web_view_set_background_color(view, &background);
  }

  auto* window = gtk_application_window_new(application);
  // Until the web process has drawn, GTK paints the window's own background.
  auto* style = gtk_css_provider_new();
  const auto css = fmt::format("window {{ background-color: {}; }}", config.background);
  if (gtk_css_provider_load_from_data(style, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(style);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.inner_width, config.inner_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect_data(content, fmt::format("script-message-received::{}", kMessageHandler).c_str(),
                        G_CALLBACK(on_script_message), holder, nullptr, GConnectFlags{});
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), holder);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), holder, release, GConnectFlags{});

  // Shown at once: until the web process has drawn the page, the window
  // shows the page's own first colour (see above), so no frame of another
  // colour comes first, and a slow web process never hides the window.
  webkit_web_view_load_uri(view, frontend_url(config.page).c_str());
  gtk_widget_show_all(window);
  return self;
}

void WebviewWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto& window = **static_cast<std::shared_ptr<WebviewWindow>*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  window.receive_message(text);
  g_free(text);
}

void WebviewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has listened to nothing yet.
  if (event == WEBKIT_LOAD_COMMITTED) (*static_cast<std::shared_ptr<WebviewWindow>*>(self))->listened_.clear();
}

void WebviewWindow::on_destroy(GtkWidget*, gpointer self) {
  auto& window = **static_cast<std::shared_ptr<WebviewWindow>*>(self);
  if (window.view_ == nullptr) return;
  // The holder goes with the window; nothing may reach it afterwards.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view_), self);
  g_signal_handlers_disconnect_by_data(window.view_, self);
  window.view_ = nullptr;
}

void WebviewWindow::receive_message(const std::string& message) {
  const auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer()) return;
  const auto id = parsed["id"].get<long long>();
  const auto name = parsed.value("cmd", nlohmann::json()).is_string() ? parsed["cmd"].get<std::string>() : "";
  const auto args = parsed.value("args", nlohmann::json::object());

  std::weak_ptr<WebviewWindow> weak = weak_from_this();
  Responder responder([weak, id](bool ok, std::string payload) {
    // Commands answer from any thread; the page is reached only from the main one.
    run_on_main_thread([weak, id, ok, payload = std::move(payload)] {
      if (auto window = weak.lock()) window->answer(id, ok, payload);
    });
  });
  if (!args.is_object()) {
    responder.reject(invalid_argument(name, "args", "expected an object"));
    return;
  }
  on_call_(CommandCall{label_, name, args, std::move(responder)});
}

void WebviewWindow::answer(long long id, bool ok, const std::string& payload) {
  // A resolved value is already JSON; a rejection text becomes a JSON string.
  const auto value =
      ok ? payload : nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  evaluate(fmt::format("window.__TESSALY_IPC__.settle({}, {}, {});", id, ok, value));
}

void WebviewWindow::emit(const std::string& event, const std::string& json_payload) {
  if (!listened_.contains(event)) return;
  evaluate(fmt::format("window.__TESSALY_IPC__.emit({}, {});", nlohmann::json(event).dump(), json_payload));
}

void WebviewWindow::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tessaly::desktop::shell
