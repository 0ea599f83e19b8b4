/*
 * Runs one server life. It fires a broadcast ping, loads the data directory's env file and the
 * server configuration, binds the first free port at or after the start port and reports it on
 * port_tx. It then starts periodic cleanup, load sampling and optionally STUN beside an HTTP
 * server whose router handles offers, health and static files. When the stop receiver fires, the
 * HTTP server ends, the registry's connections are closed, the background tasks are aborted, and
 * any serving error becomes the result.
 */
#include "app/src/server/server_run.hpp"

#include "app/src/server/broadcast_ping.hpp"
#include "app/src/server/embedded.hpp"
#include "app/src/server/port_search.hpp"
#include "app/src/server/static_files.hpp"
#include "cleanup.hpp"
#include "env_file.hpp"
#include "health.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "offer.hpp"
#include "registry.hpp"
#include "rtc_api.hpp"
#include "runtime/task.hpp"
#include "server_context.hpp"
#include "settings.hpp"
#include "stun.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tessaly::host_server {
namespace {

namespace asio = boost::asio;

void log_embedded_assets() {
  for (const auto& entry : embedded_root()) {
    if (entry.kind == EmbeddedEntry::Kind::file) log::info(log::host_server, "Embedded asset: {}", entry.path);
  }
}

asio::awaitable<void> shutdown_signal(runtime::OneshotReceiver<runtime::Unit> stop_rx) {
  co_await stop_rx.receive();  // a stop message or a dropped sender: either ends the wait
  log::info(log::host_server, "Shutdown signal received, closing server...");
}

std::shared_ptr<const http::Router> build_router(std::shared_ptr<const ServerContext> context) {
  auto router = std::make_shared<http::Router>();
  router->route(
      "POST", "/webrtc/offer", [context](http::Request request) { return handle_offer(context, std::move(request)); },
      http::BodyKind::Json);
  router->route("GET", "/health", [context](http::Request) { return handle_health(context); });
  // Any GET or HEAD request that no route claims is answered from the embedded client.
  router->fallback({"GET", "HEAD"},
                   [](http::Request request) -> asio::awaitable<http::Response> { co_return serve_static(request); });
  return router;
}

// Empties the registry at once, so whatever comes after finds nothing, then
// closes each connection in turn; the run goes on once the last has closed.
asio::awaitable<void> drain_registry(ConnectionRegistry& registry) {
  co_await registry.remove_all_and_close(
      [](const std::string& pc_id) { log::info(log::host_server, "Closing peer connection: {}", pc_id); });
}

// The responder returns only when its socket cannot be bound. The summary has
// already announced STUN by then, so the log and the windows must hear it is not served.
asio::awaitable<void> serve_stun(std::string port, std::shared_ptr<EventSink> events) {
  const auto error = co_await run_stun_server("0.0.0.0:" + port);
  // An abort at shutdown also ends the wait; a cancelled run is not a bind failure, so nothing is
  // reported.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  const auto notice = fmt::format("STUN Server: not serving, UDP port {} cannot be bound ({})", port, error.message());
  log::warn(log::host_server, "{}", notice);
  warn_windows(*events, notice);
}

// An address may set up as many test connections at once as it may hold,
// each with an offer of its own, beside its pages' connections.
http::ServerLimits http_limits(const ServerConfig& config) {
  http::ServerLimits limits;
  const auto pages = limits.connections_per_address;
  // The min bounds the addend by SIZE_MAX minus pages, so a huge max_connections_per_ip saturates
  // instead of wrapping; with pages P and a cap of 20, the limit is P + 20.
  limits.connections_per_address =
      pages + std::min<std::uint64_t>(config.max_connections_per_ip, std::numeric_limits<std::size_t>::max() - pages);
  return limits;
}

}  // namespace

asio::awaitable<Result<void>> server_task(ServerRunInputs inputs) {
  auto outcome = co_await run_server(std::move(inputs));
  if (!outcome) {
    fmt::print(stderr, "Server error: {}\n", outcome.error());
    std::fflush(stderr);
  }
  co_return outcome;
}

asio::awaitable<Result<void>> run_server(ServerRunInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  // Detached and never awaited: the run goes on without waiting for the ping, and its outcome is
  // never seen.
  runtime::spawn_detached(executor, broadcast_ping());

  ensure_env_file(inputs.data_dir);
  // The env file is created if needed, then loaded, before load_server_config runs.
  load_env_file(inputs.data_dir);
  auto config = load_server_config();
  if (!config) co_return unexpected(config.error());
  config->port = std::to_string(inputs.start_port);

  log_embedded_assets();

  auto listener = find_free_port(executor, inputs.start_port, *inputs.events);
  if (!listener) co_return unexpected(std::string("Could not find any available port"));
  const std::uint16_t port = listener->port;
  config->port = std::to_string(port);
  log_config_summary(*config);
  const auto listen_address = fmt::format("0.0.0.0:{}", port);
  log::info(log::host_server, "Successfully bound to port {}", port);
  // Sent once the socket is listening and before the HTTP server accepts; moving port_tx out
  // consumes the sender.
  std::move(inputs.port_tx).send(port);

  auto api = build_rtc_api(*config);
  auto context = std::make_shared<ServerContext>(
      ServerContext{*config, std::chrono::system_clock::now(), std::make_shared<ConnectionRegistry>(), std::move(api)});

  // These background tasks share the context; their handles are kept so they can be aborted after
  // serving ends.
  auto cleanup = runtime::spawn(executor, run_periodic_cleanup(context));
  auto load_sampling = runtime::spawn(executor, run_load_sampling(context->connections, context->load));
  std::optional<runtime::JoinHandle<void>> stun;
  if (config->stun_enabled) stun = runtime::spawn(executor, serve_stun(config->stun_port, inputs.events));

  log::info(log::host_server, "Serving embedded static files from: ../dist");
  auto router = build_router(context);
  log::info(log::host_server, "Starting HTTP/WebRTC server on {}", listen_address);
  auto stop_signal = shutdown_signal(std::move(inputs.stop_rx));
  auto serving =
      http::serve(std::move(listener->acceptor), std::move(router), std::move(stop_signal), http_limits(*config));
  // Waits until the HTTP server stops, normally when stop_rx delivers or its sender is dropped.
  const auto served = co_await std::move(serving);

  // Connections are closed before the periodic tasks are aborted, so cleanup and load sampling
  // keep running during the drain.
  co_await drain_registry(*context->connections);
  cleanup.abort();
  load_sampling.abort();
  if (stun) stun->abort();
  log::info(log::host_server, "Server shutdown complete.");
  // A serving error is returned only after the full shutdown, so a failed serve still drains and
  // aborts everything.
  if (served) co_return unexpected(served.message());
  co_return Result<void>();
}

}  // namespace tessaly::host_server
