#include "app/src/lib/saved_port.hpp"

#include "app/src/lib/shell/data_dir.hpp"
#include "runtime/task.hpp"
#include "whole_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace tessaly::desktop {

Result<std::filesystem::path> config_path(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return unexpected(dir.error());
  if (auto made = shell::ensure_directory(*dir); !made) return unexpected(made.error());
  return *dir / "config.json";
}

std::optional<std::uint16_t> load_config(const shell::AppHandle& app) {
  const auto path = config_path(app);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto config = parse_app_config(text);
  return config ? config->last_port : std::nullopt;
}

void save_last_port(const shell::AppHandle& app, std::uint16_t port) {
  const auto path = config_path(app);
  if (!path) return;
  // A failed write leaves the previous port, which is as good a start as any.
  write_whole_file(*path, fmt::format("{{\"last_port\":{}}}", port), 0666, AtPath::replace);
}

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
  std::fflush(stdout);
  const auto started = co_await start_server(app, std::move(state), saved_port, std::move(server_task));
  if (!started) {
    fmt::print(stderr, "Auto-start server error: {}\n", started.error());
    std::fflush(stderr);
  }
}

}  // namespace tessaly::desktop
