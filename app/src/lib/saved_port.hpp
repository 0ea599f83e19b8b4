#pragma once
// The port of the last successful start, kept in config.json, and the
// automatic start from it at launch.

#include "app/src/lib/app_config.hpp"
#include "app/src/lib/server_control.hpp"
#include "app/src/lib/shell/app_handle.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tessaly::desktop {

// config.json in the application data directory, which is created when missing.
Result<std::filesystem::path> config_path(const shell::AppHandle& app);

// The saved port; none for a missing, unreadable or damaged file.
std::optional<std::uint16_t> load_config(const shell::AppHandle& app);

// Replaces config.json with {"last_port":PORT} in one step; a failure leaves
// the file as it was and is ignored.
void save_last_port(const shell::AppHandle& app, std::uint16_t port);

// The setup hook: reads the saved port and starts the server from it in the background.
Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app);

// Starts from the saved port (4000 when none); failures go to standard error.
boost::asio::awaitable<void> auto_start_server(std::shared_ptr<shell::AppHandle> app,
                                               std::shared_ptr<ServerMutex> state,
                                               std::optional<std::uint16_t> saved_port,
                                               ServerTask server_task = host_server::server_task);

}  // namespace tessaly::desktop
