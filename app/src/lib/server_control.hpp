#pragma once
// The host's record of its one server run, the start logic, and the window
// commands that start, stop and query it.

#include "app/src/lib/shell/app_handle.hpp"
#include "app/src/lib/shell/command.hpp"
#include "app/src/server/lan_ip.hpp"
#include "app/src/server/server_run.hpp"
#include "base/result.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaly::desktop {

struct RunningServer {
  std::string lan_ip;
  runtime::JoinHandle<Result<void>> task;
  runtime::OneshotSender<runtime::Unit> shutdown_tx;
  std::uint16_t port;
};

// Why the last start failed: its error, and the run's own error when a run
// ended before it reported a port.
struct StartFailure {
  std::string error;
  std::optional<std::string> cause;
};

struct ServerRecord {
  std::optional<RunningServer> running;
  std::optional<StartFailure> last_failure;  // cleared by the next successful start
};

using ServerMutex = runtime::AsyncMutex<ServerRecord>;

// The managed state: held across the long waits of a start or a stop, so
// that every command on the record runs one at a time.
struct ServerState {
  std::shared_ptr<ServerMutex> mutex = std::make_shared<ServerMutex>();
};

struct NetworkInfo {
  std::uint16_t port;
  std::string lan_ip;
  bool is_mobile;
};

inline constexpr std::uint16_t kDefaultPort = 4000;

// Compact JSON with the keys port, lan_ip, is_mobile in that order.
std::string serialize_network_info(const NetworkInfo& info);

using ServerTask = std::function<boost::asio::awaitable<Result<void>>(host_server::ServerRunInputs)>;

// The LAN address choice, made afresh at every answer: the machine's own
// unless a test gives another.
using LanIpChoice = std::function<std::optional<host_server::LanIp>()>;
inline std::optional<host_server::LanIp> machine_lan_ip() { return host_server::select_best_lan_ip(); }

// Starts a run from the port (4000 when none) unless one is recorded, waits
// for the port it bound, records it and saves it in config.json. A failure
// is recorded with its cause, for a page that asks after it.
boost::asio::awaitable<Result<NetworkInfo>> start_server(std::shared_ptr<shell::AppHandle> app,
                                                         std::shared_ptr<ServerMutex> state,
                                                         std::optional<std::uint16_t> port,
                                                         ServerTask server_task = host_server::server_task,
                                                         LanIpChoice select_lan_ip = machine_lan_ip);

// Asks the recorded run to stop and waits until it has ended.
boost::asio::awaitable<Result<std::string>> stop_server(std::shared_ptr<ServerMutex> state);

boost::asio::awaitable<bool> get_server_status(std::shared_ptr<ServerMutex> state);

// The recorded port (0 without a run) and the address to show.
boost::asio::awaitable<NetworkInfo> get_network_info(std::shared_ptr<ServerMutex> state,
                                                     LanIpChoice select_lan_ip = machine_lan_ip);

// The failure of the last start, none once a start succeeded.
boost::asio::awaitable<std::optional<StartFailure>> get_start_failure(std::shared_ptr<ServerMutex> state);

// The window commands: each reads its arguments from the call and answers it.
boost::asio::awaitable<void> start_server_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call);
boost::asio::awaitable<void> stop_server_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call);
boost::asio::awaitable<void> get_server_status_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call);
boost::asio::awaitable<void> get_network_info_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call);
boost::asio::awaitable<void> get_start_failure_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call);

}  // namespace tessaly::desktop
