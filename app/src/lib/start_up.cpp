/*
 * Starts the desktop application and never returns. run prepares the process (XDG directories,
 * logging, open-file limit) and registers the keep-screen-on plugin, server state, setup hook and
 * command handler on a shell::Builder. It then builds the app from a context made on a separate
 * large-stack thread and hands control to the app's main loop. Every exit goes through std::_Exit
 * after flushing both standard streams, so no static destructors or atexit handlers run.
 */
#include "app/src/lib/start_up.hpp"

#include "app/src/lib/app_context.hpp"
#include "app/src/lib/auto_start.hpp"
#include "app/src/lib/dispatch.hpp"
#include "app/src/lib/embedded_assets.hpp"
#include "app/src/lib/server_control.hpp"
#include "app/src/lib/shell/app.hpp"
#include "app/src/lib/shell/data_dir.hpp"
#include "app/src/lib/shell/keep_screen_on.hpp"
#include "app/src/server/open_file_limit.hpp"
#include "base/exception_text.hpp"
#include "log/output.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessaly::desktop {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Flushes stdout first so earlier normal output is not reordered after the message; _Exit skips
// stdio cleanup, hence both explicit flushes.
[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "fatal: {}\n", message);
  std::fflush(stderr);
  std::_Exit(shell::kFailedStartStatus);
}

// The context is large; it is built on a thread with a generous stack.
shell::AppContext build_context_on_own_thread(shell::EmbeddedFrontend frontend) {
  ContextThreadSlot slot{std::move(frontend), std::nullopt, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, context_thread_main, &slot);
  pthread_attr_destroy(&attributes);
  // pthread_create returns the error number itself rather than setting errno, so strerror is given
  // `created`.
  if (created != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
  pthread_join(thread, nullptr);
  // After the join, a set failure means building the context threw; otherwise the context is moved
  // out of the slot.
  if (slot.failure) {
    fmt::print(stderr, "panic while building the application context: {}\n",
               exception_text(slot.failure).value_or("unknown exception"));
    fatal("the generated application context panicked during creation");
  }
  return std::move(*slot.context);
}

}  // namespace

void program_entry() { run(); }

void run() {
  shell::drop_relative_xdg_dirs();
  if (!log::install(log::settings_from_environment())) {
    fatal("Unable to install global subscriber: a global default log output has already been set");
  }
  host_server::raise_open_file_limit();

  shell::Builder builder;
  builder.plugin(shell::kKeepScreenOnPlugin, shell::keep_screen_on_plugin());
  builder.manage(std::make_shared<ServerState>());
  builder.setup(setup_app);
  builder.invoke_handler(dispatch_command);

  auto app = builder.build(build_context_on_own_thread(embedded_controller_files()));
  if (!app) fatal(fmt::format("error while building the application: {}", app.error()));

  // Blocks the main thread until the GUI loop ends; its status becomes the process exit status.
  const int status = (*app)->run();
  // Closing the window ends the process at once: a server still running
  // goes with it, as do its connections.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tessaly::desktop
