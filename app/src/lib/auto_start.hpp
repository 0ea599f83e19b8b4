#pragma once
// The automatic start at launch, from the port saved by the last successful start.

#include "app/src/lib/server_control.hpp"
#include "app/src/lib/shell/app_handle.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace tessaly::desktop {

// The setup hook: reads the saved port and starts the server from it in the background.
Result<void> setup_app(const std::shared_ptr<shell::AppHandle>& app);

// Starts from the saved port (4000 when none); failures go to standard error.
boost::asio::awaitable<void> auto_start_server(std::shared_ptr<shell::AppHandle> app,
                                               std::shared_ptr<ServerMutex> state,
                                               std::optional<std::uint16_t> saved_port,
                                               ServerTask server_task = host_server::server_task);

}  // namespace tessaly::desktop
