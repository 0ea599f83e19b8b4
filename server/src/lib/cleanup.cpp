/*
 * Decides which registry entries are stale and removes them. is_stale is the rule. cleanup_pass
 * applies it to each entry with one wall-clock now. run_periodic_cleanup repeats passes on a
 * steady timer. remove_if_unconnected is a separate one-shot that removes a single entry after a
 * delay if it is still pending.
 */
#include "cleanup.hpp"

#include "log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaly {
namespace {

namespace asio = boost::asio;
using rtc_adapter::PeerConnectionState;

// A reservation whose offer never produced a peer connection.
constexpr auto kUnconnectedReservationAge = std::chrono::seconds(30);

}  // namespace

bool is_stale(std::chrono::system_clock::duration age, std::optional<PeerConnectionState> state, PlatformMode mode,
              std::chrono::seconds stale_connection_age) {
  // A negative age, as when the wall clock is set back after the entry was made, is treated as
  // zero.
  if (age < std::chrono::system_clock::duration::zero()) age = std::chrono::system_clock::duration::zero();
  // Truncated to whole seconds first: 30.9 s becomes 30 and is not stale, so an unconnected entry
  // goes only from 31 s on.
  if (!state) return std::chrono::duration_cast<std::chrono::seconds>(age) > kUnconnectedReservationAge;
  switch (*state) {
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed: return true;
    // Disconnected comes a few seconds into a drop-out and may still recover;
    // a link that stays down turns it into failed some seconds later.
    case PeerConnectionState::Disconnected:
    // Outside Web mode these states are never stale here.
    case PeerConnectionState::Connected: return mode == PlatformMode::Web && age > stale_connection_age;
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    // Still setting up: stale once older than stale_connection_age in every mode.
    case PeerConnectionState::Unspecified: return age > stale_connection_age;
  }
  return false;
}

asio::awaitable<void> cleanup_pass(const ServerContext& context, std::chrono::system_clock::time_point now) {
  const auto& config = context.config;
  const auto removed = co_await context.connections->remove_stale(
      [&](const ConnectionEntry& entry) {
        std::optional<PeerConnectionState> state;
        if (entry.peer_connection) state = entry.peer_connection->connection_state();
        return is_stale(now - entry.created_at, state, config.platform_mode, config.stale_connection_age);
      },
      Closing::Detached,
      [](std::size_t count) { log::info(log::server, "Periodic cleanup removing {} stale connections", count); });
  for (const auto& pc_id : removed) log::info(log::server, "Cleaned up stale connection: {}", pc_id);
}

asio::awaitable<void> remove_if_unconnected(std::shared_ptr<ConnectionRegistry> registry, std::string pc_id,
                                            std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  // is_pending makes the removal conditional, so an entry that connected during the wait is kept.
  if (co_await registry->remove_and_close(pc_id, Closing::Awaited, is_pending)) {
    log::info(log::server, "Cleaned up stale connection: {}", pc_id);
  }
}

asio::awaitable<void> run_periodic_cleanup(std::shared_ptr<const ServerContext> context) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first expiry is now, so the first pass runs at once.
  timer.expires_at(std::chrono::steady_clock::now());
  while (true) {
    co_await timer.async_wait(asio::use_awaitable);
    co_await cleanup_pass(*context, std::chrono::system_clock::now());
    // Due one period after the previous due time, so late passes catch up.
    timer.expires_at(timer.expiry() + context->config.periodic_cleanup_interval);
  }
}

}  // namespace tessaly
