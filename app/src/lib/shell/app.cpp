#include "app/src/lib/shell/app.hpp"

#include "app/src/lib/shell/data_dir.hpp"
#include "app/src/lib/shell/frontend_scheme.hpp"
#include "app/src/lib/shell/gtk_app_handle.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tessaly::desktop::shell {

struct App::Parts {
  AppContext context;
  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<GtkAppHandle> handle;
  InvokeRouter router;
  SetupHook setup;
  WebKitWebContext* web_context = nullptr;
  GtkApplication* application = nullptr;
  int status = 0;
};

namespace {

// The shell's own "event" plugin: a page listens to an app-wide event.
CommandHandler event_plugin(std::shared_ptr<WindowList> windows) {
  return [windows](const std::shared_ptr<AppHandle>&, const CommandCall& call) {
    if (call.name != "listen") return false;
    const auto event = string_argument(call, "event");
    if (!event) {
      call.responder.reject(event.error());
      return true;
    }
    if (auto window = windows->find(call.window)) window->listen(*event);
    call.responder.resolve(nullptr);
    return true;
  };
}

void set_default_icon(const WindowIcon& icon) {
  auto* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                                          8, icon.width, icon.height, icon.width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// The webview's stores (HSTS, local storage, media keys) and caches go to the
// application's own data and cache directories, never where WebKit would put
// them by itself; with no home to hold them they live in memory only.
WebKitWebContext* new_web_context(const std::string& identifier) {
  const auto data_dir = app_data_dir(identifier);
  const auto cache_dir = app_cache_dir(identifier);
  auto* manager = data_dir && cache_dir
                      ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                        "base-cache-directory", cache_dir->c_str(), nullptr)
                      : webkit_website_data_manager_new_ephemeral();
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

void on_activate(GApplication*, gpointer data) {
  auto& parts = *static_cast<App::Parts*>(data);
  if (!parts.windows->windows.empty()) return;
  set_default_icon(parts.context.default_window_icon);
  for (const auto& config : parts.context.windows) {
    parts.windows->windows.push_back(
        WebviewWindow::open(parts.application, parts.web_context, config, parts.context.bridge_script,
                            [&parts](CommandCall call) { parts.router.route(std::move(call)); }));
  }
  if (!parts.setup) return;
  if (auto done = parts.setup(parts.handle); !done) {
    fmt::print(stderr, "error while running the setup hook: {}\n", done.error());
    parts.status = kFailedStartStatus;
    g_application_quit(G_APPLICATION(parts.application));
  }
}

}  // namespace

Builder& Builder::plugin(std::string runtime_name, CommandHandler handler) {
  plugins_[std::move(runtime_name)] = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // The application id names the windows (both parts of WM_CLASS on X11, the
  // app id on Wayland) as it names the desktop entry, so that the desktop
  // finds their launcher and icon. GTK's start-up derives the class from the
  // program name ("Com.tessaly.server"); set between it and the display's
  // opening, the class reaches the client leader window too.
  g_set_prgname(context.identifier.c_str());
  gtk_parse_args(nullptr, nullptr);
  gdk_set_program_class(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return unexpected(std::string("cannot open the display"));

  auto parts = std::make_unique<App::Parts>();
  parts->context = std::move(context);
  parts->windows = std::make_shared<WindowList>();
  parts->runtime = std::make_unique<runtime::Runtime>(std::max(2u, std::thread::hardware_concurrency()));
  parts->handle = std::make_shared<GtkAppHandle>(parts->context.identifier, parts->runtime->executor(), parts->windows,
                                                 std::move(state_));
  parts->router.app = parts->handle;
  parts->router.permissions = parts->context.permissions;
  parts->router.plugins = std::move(plugins_);
  parts->router.plugins.emplace("event", event_plugin(parts->windows));
  parts->router.app_commands = std::move(invoke_handler_);
  parts->setup = std::move(setup_);

  g_set_application_name(parts->context.product_name.c_str());
  parts->web_context = new_web_context(parts->context.identifier);
  register_frontend_scheme(parts->web_context, parts->context.frontend.files);
  // Several copies may run at once, as with any program started twice.
  parts->application = gtk_application_new(parts->context.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(parts->application, "activate", G_CALLBACK(on_activate), parts.get());
  return std::make_unique<App>(std::move(parts));
}

App::App(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

App::~App() {
  g_object_unref(parts_->application);
  g_object_unref(parts_->web_context);
}

int App::run() {
  const int status = g_application_run(G_APPLICATION(parts_->application), 0, nullptr);
  parts_->handle->close();
  return parts_->status != 0 ? parts_->status : status;
}

}  // namespace tessaly::desktop::shell
