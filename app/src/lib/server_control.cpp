#include "server_control.hpp"

#include "saved_port.hpp"
#include "server/lan_ip.hpp"
#include "shell/data_dir.hpp"

#include <nlohmann/json.hpp>

namespace tessaly::desktop {
namespace {

namespace asio = boost::asio;

// The address to show, "127.0.0.1" when no interface qualifies.
server::LanIp choose_lan_ip() {
  return server::select_best_lan_ip().value_or(server::LanIp{"127.0.0.1", false});
}

NetworkInfo recorded_info(const RunningServer& running) {
  return NetworkInfo{running.port, running.lan_ip, choose_lan_ip().needs_warning};
}

nlohmann::ordered_json network_info_json(const NetworkInfo& info) {
  return {{"port", info.port}, {"lan_ip", info.lan_ip}, {"is_mobile", info.is_mobile}};
}

}  // namespace

std::string serialize_network_info(const NetworkInfo& info) {
  return network_info_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Result<NetworkInfo>> start_server(std::shared_ptr<shell::AppHandle> app,
                                                  std::shared_ptr<ServerMutex> state,
                                                  std::optional<std::uint16_t> port, ServerTask server_task) {
  auto record = co_await state->lock();
  if (*record) co_return recorded_info(**record);

  auto [port_tx, port_rx] = runtime::oneshot<std::uint16_t>();
  const auto lan_ip = choose_lan_ip();
  const std::uint16_t start_port = port.value_or(kDefaultPort);

  const auto data_dir = app->app_data_dir();
  if (!data_dir) co_return unexpected(data_dir.error());
  if (auto made = shell::ensure_directory(*data_dir); !made) co_return unexpected(made.error());

  auto [shutdown_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
  auto task = runtime::spawn(app->executor(),
                             server_task(server::ServerRunInputs{app, *data_dir, start_port, std::move(port_tx),
                                                                 std::move(stop_rx)}));

  const auto bound = co_await port_rx.receive();
  if (!bound) {
    task.abort();
    co_return unexpected(std::string("Failed to start server: Port detection timed out or failed"));
  }

  *record = RunningServer{lan_ip.address, std::move(task), std::move(shutdown_tx), *bound};
  save_last_port(*app, *bound);
  co_return NetworkInfo{*bound, lan_ip.address, lan_ip.needs_warning};
}

asio::awaitable<Result<std::string>> stop_server(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  auto running = std::exchange(*record, std::nullopt);
  if (!running) co_return unexpected(std::string("Server is not running"));

  std::move(running->shutdown_tx).send(runtime::Unit{});  // a run that already ended ignores it
  try {
    co_await running->task.join();
  } catch (...) {
    // However the run ended, it has ended.
  }
  co_return std::string("Server stopped");
}

asio::awaitable<bool> get_server_status(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  co_return record->has_value();
}

asio::awaitable<NetworkInfo> get_network_info(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  if (*record) co_return recorded_info(**record);
  const auto lan_ip = choose_lan_ip();
  co_return NetworkInfo{0, lan_ip.address, lan_ip.needs_warning};
}

asio::awaitable<void> start_server_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  const auto port = shell::optional_port_argument(call, "port");
  if (!port) {
    call.responder.reject(port.error());
    co_return;
  }
  const auto info = co_await start_server(app, app->state<ServerState>()->mutex, *port);
  if (!info) {
    call.responder.reject(info.error());
    co_return;
  }
  call.responder.resolve(network_info_json(*info));
}

asio::awaitable<void> stop_server_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  const auto stopped = co_await stop_server(app->state<ServerState>()->mutex);
  if (stopped) {
    call.responder.resolve(*stopped);
  } else {
    call.responder.reject(stopped.error());
  }
}

asio::awaitable<void> get_server_status_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  call.responder.resolve(co_await get_server_status(app->state<ServerState>()->mutex));
}

asio::awaitable<void> get_network_info_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  call.responder.resolve(network_info_json(co_await get_network_info(app->state<ServerState>()->mutex)));
}

}  // namespace tessaly::desktop
