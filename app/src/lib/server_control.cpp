/*
 * Keeps the record of the one server run behind an async mutex and implements start, stop and the
 * queries, plus the window command for each. A start holds the lock throughout: it spawns the run
 * with a oneshot for the bound port and one for shutdown, waits for the port, then records the run
 * and saves the port, or records a StartFailure. Stop takes the run out of the record, signals
 * shutdown and joins the task.
 */
#include "app/src/lib/server_control.hpp"

#include "app/src/lib/saved_port.hpp"
#include "app/src/lib/shell/data_dir.hpp"

#include <nlohmann/json.hpp>

namespace tessaly::desktop {
namespace {

namespace asio = boost::asio;

// The address to show, "127.0.0.1" when no interface qualifies.
host_server::LanIp choose_lan_ip(const LanIpChoice& select_lan_ip) {
  // With no LAN address the answer falls back to loopback with its warning flag false.
  return select_lan_ip().value_or(host_server::LanIp{"127.0.0.1", false});
}

NetworkInfo recorded_info(const RunningServer& running, const LanIpChoice& select_lan_ip) {
  // Port and address come from the record but the warning flag from a fresh choice, so the two can
  // disagree.
  return NetworkInfo{running.port, running.lan_ip, choose_lan_ip(select_lan_ip).needs_warning};
}

nlohmann::ordered_json network_info_json(const NetworkInfo& info) {
  return {{"port", info.port}, {"lan_ip", info.lan_ip}, {"is_mobile", info.is_mobile}};
}

// The run's own error, once it has ended without reporting a port.
asio::awaitable<std::optional<std::string>> run_error(runtime::JoinHandle<Result<void>> task) {
  try {
    const auto outcome = co_await task.join();
    // Only a run that finished with an error result gives text; an empty join or a successful run
    // gives none.
    if (outcome && !*outcome) co_return outcome->error();
  } catch (...) {
    // A run that broke off has no error text of its own.
  }
  co_return std::nullopt;
}

// Everything of a start after the already-running check; `record` is held locked.
asio::awaitable<tl::expected<NetworkInfo, StartFailure>> start_new_run(std::shared_ptr<shell::AppHandle> app,
                                                                       ServerRecord& record,
                                                                       std::optional<std::uint16_t> port,
                                                                       ServerTask server_task,
                                                                       const LanIpChoice& select_lan_ip) {
  auto [port_tx, port_rx] = runtime::oneshot<std::uint16_t>();
  const auto lan_ip = choose_lan_ip(select_lan_ip);
  // With no port given the run asks for 4000; it is the bound port reported back that is recorded
  // and saved.
  const std::uint16_t start_port = port.value_or(kDefaultPort);

  // Failing here records a failure with no cause, since no run has begun.
  const auto data_dir = app->app_data_dir();
  if (!data_dir) co_return unexpected(StartFailure{data_dir.error(), std::nullopt});
  if (auto made = shell::ensure_directory(*data_dir); !made) {
    co_return unexpected(StartFailure{made.error(), std::nullopt});
  }

  auto [shutdown_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
  // The run gets the port sender and the shutdown receiver; the host keeps their other ends.
  auto task = runtime::spawn(app->executor(),
                             server_task(host_server::ServerRunInputs{app, *data_dir, start_port, std::move(port_tx),
                                                                      std::move(stop_rx)}));

  // The lock is held across this wait, so other commands on the record queue until the run reports
  // a port or ends.
  const auto bound = co_await port_rx.receive();
  if (!bound) {
    // The port sender goes only with the end of the run, so its outcome is at hand.
    auto cause = co_await run_error(std::move(task));
    co_return unexpected(StartFailure{"Failed to start server: Port detection timed out or failed", std::move(cause)});
  }

  record.running = RunningServer{lan_ip.address, std::move(task), std::move(shutdown_tx), *bound};
  // Saving follows a successful bind only, so config.json holds the last port that worked.
  save_last_port(*app, *bound);
  co_return NetworkInfo{*bound, lan_ip.address, lan_ip.needs_warning};
}

}  // namespace

std::string serialize_network_info(const NetworkInfo& info) {
  // -1 gives compact output, and replace substitutes invalid UTF-8 instead of throwing.
  return network_info_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Result<NetworkInfo>> start_server(std::shared_ptr<shell::AppHandle> app,
                                                  std::shared_ptr<ServerMutex> state, std::optional<std::uint16_t> port,
                                                  ServerTask server_task, LanIpChoice select_lan_ip) {
  auto record = co_await state->lock();
  // A start while running succeeds with the existing run's info and ignores the requested port.
  if (record->running) co_return recorded_info(*record->running, select_lan_ip);

  auto started = co_await start_new_run(app, *record, port, std::move(server_task), select_lan_ip);
  if (!started) {
    // The full failure is kept for get_start_failure; only its error text goes back to the caller.
    record->last_failure = started.error();
    co_return unexpected(started.error().error);
  }
  record->last_failure.reset();
  co_return *started;
}

asio::awaitable<Result<std::string>> stop_server(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  // The run leaves the record before the join, so running is empty even if the join throws.
  auto running = std::exchange(record->running, std::nullopt);
  if (!running) co_return unexpected(std::string("Server is not running"));

  std::move(running->shutdown_tx).send(runtime::Unit{});  // a run that already ended ignores it
  try {
    // The lock stays held during the join, so no new start can begin until this run has ended.
    co_await running->task.join();
  } catch (...) {
    // However the run ended, it has ended.
  }
  co_return std::string("Server stopped");
}

asio::awaitable<bool> get_server_status(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  co_return record->running.has_value();
}

asio::awaitable<NetworkInfo> get_network_info(std::shared_ptr<ServerMutex> state, LanIpChoice select_lan_ip) {
  auto record = co_await state->lock();
  if (record->running) co_return recorded_info(*record->running, select_lan_ip);
  const auto lan_ip = choose_lan_ip(select_lan_ip);
  co_return NetworkInfo{0, lan_ip.address, lan_ip.needs_warning};
}

asio::awaitable<std::optional<StartFailure>> get_start_failure(std::shared_ptr<ServerMutex> state) {
  auto record = co_await state->lock();
  co_return record->last_failure;
}

asio::awaitable<void> start_server_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  // A port argument that cannot be read rejects the call before any start is tried.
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

asio::awaitable<void> get_start_failure_command(std::shared_ptr<shell::AppHandle> app, shell::CommandCall call) {
  const auto failure = co_await get_start_failure(app->state<ServerState>()->mutex);
  if (!failure) {
    call.responder.resolve(nullptr);
    co_return;
  }
  // cause stays null when the run left no error text, so the answer always has both keys.
  nlohmann::ordered_json cause = nullptr;
  if (failure->cause) cause = *failure->cause;
  call.responder.resolve({{"error", failure->error}, {"cause", cause}});
}

}  // namespace tessaly::desktop
