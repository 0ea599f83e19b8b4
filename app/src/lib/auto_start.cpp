/*
 * Launch-time start of the server: setup_app reads the saved port and spawns auto_start_server as
 * a detached task on the app's executor, so the setup hook returns at once while the start goes on
 * in the background and reports only to the console.
 */
#include "app/src/lib/auto_start.hpp"

#include "app/src/lib/saved_port.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tessaly::desktop {

Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app) {
  auto state = app->state<ServerState>()->mutex;
  const auto saved_port = load_config(*app);
  runtime::spawn_detached(app->executor(), auto_start_server(app, std::move(state), saved_port));
  return {};
}

boost::asio::awaitable<void> auto_start_server(std::shared_ptr<shell::AppHandle> app,
                                               std::shared_ptr<ServerMutex> state,
                                               std::optional<std::uint16_t> saved_port, ServerTask server_task) {
  if (saved_port) {
    fmt::print("Starting server automatically on port {}...\n", *saved_port);
  } else {
    fmt::print("Starting server automatically on default port...\n");
  }
  // Flushing shows the line at once even when standard output is a pipe.
  std::fflush(stdout);
  const auto started = co_await start_server(app, std::move(state), saved_port, std::move(server_task));
  if (!started) {
    fmt::print(stderr, "Auto-start server error: {}\n", started.error());
    std::fflush(stderr);
  }
}

}  // namespace tessaly::desktop
