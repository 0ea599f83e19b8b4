#include "cleanup.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tessaly {
namespace {

namespace asio = boost::asio;
using rtc_adapter::PeerConnectionState;

// A reservation whose offer never produced a peer connection.
constexpr auto kUnconnectedReservationAge = std::chrono::seconds(30);

// Detached: the pointer keeps the connection alive until it has closed.
asio::awaitable<void> close_stale_connection(std::shared_ptr<rtc_adapter::PeerConnection> peer_connection) {
  co_await close_removed_connection(*peer_connection);
}

}  // namespace

asio::awaitable<void> close_removed_connection(rtc_adapter::PeerConnection& peer_connection) {
  const auto error = co_await peer_connection.close();
  if (error) {
    log::warn(log::server, "Error closing peer connection during cleanup: {}", *error);
  }
}

bool is_stale(std::chrono::system_clock::duration age, std::optional<PeerConnectionState> state, PlatformMode mode,
              std::chrono::seconds stale_connection_age) {
  if (age < std::chrono::system_clock::duration::zero()) age = std::chrono::system_clock::duration::zero();
  if (!state) return std::chrono::duration_cast<std::chrono::seconds>(age) > kUnconnectedReservationAge;
  switch (*state) {
    case PeerConnectionState::Disconnected:
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      return true;
    case PeerConnectionState::Connected:
      return mode == PlatformMode::Web && age > stale_connection_age;
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    case PeerConnectionState::Unspecified:
      return age > stale_connection_age;
  }
  return false;
}

asio::awaitable<void> cleanup_pass(const ServerContext& context, std::chrono::system_clock::time_point now) {
  std::vector<std::pair<std::string, ConnectionEntry>> removed;
  {
    auto connections = co_await context.connections->write();
    std::vector<std::string> stale;
    for (const auto& [pc_id, entry] : *connections) {
      std::optional<PeerConnectionState> state;
      if (entry.peer_connection) state = entry.peer_connection->connection_state();
      if (is_stale(now - entry.created_at, state, context.config.platform_mode, context.config.stale_connection_age)) {
        stale.push_back(pc_id);
      }
    }
    if (stale.empty()) co_return;
    log::info(log::server, "Periodic cleanup removing {} stale connections", stale.size());
    for (auto& pc_id : stale) {
      auto node = connections->extract(pc_id);
      removed.emplace_back(std::move(pc_id), std::move(node.mapped()));
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  for (auto& [pc_id, entry] : removed) {
    if (entry.peer_connection) runtime::spawn_detached(executor, close_stale_connection(entry.peer_connection));
    log::info(log::server, "Cleaned up stale connection: {}", pc_id);
  }
}

asio::awaitable<void> run_periodic_cleanup(std::shared_ptr<const ServerContext> context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(std::chrono::steady_clock::now());
  while (true) {
    co_await timer.async_wait(asio::use_awaitable);
    co_await cleanup_pass(*context, std::chrono::system_clock::now());
    // Due one period after the previous due time, so late passes catch up.
    timer.expires_at(timer.expiry() + context->config.periodic_cleanup_interval);
  }
}

}  // namespace tessaly
