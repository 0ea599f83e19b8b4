/*
 * Keeps the run's connections in a map behind an async read-write lock. Each entry is first
 * reserved without a peer connection, then given one by store, and finally taken out by one of the
 * removals. Every writer goes through write(), whose Writing guard stores the map size into count_
 * as it is released. Removals extract entries under the lock and close the extracted peer
 * connections only after the guard's scope has ended, through close_all. A close that reports an
 * error is only logged.
 */
#include "registry.hpp"

#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tessaly {
namespace {

namespace asio = boost::asio;
using rtc_adapter::PeerConnectionState;

// The shared_ptr is taken by value, so the coroutine keeps the peer connection alive through the
// close, even when spawned detached.
asio::awaitable<void> close_removed(std::shared_ptr<rtc_adapter::PeerConnection> peer_connection) {
  const auto error = co_await peer_connection->close();
  if (error) {
    log::warn(log::server, "Error closing peer connection during cleanup: {}", log::outside_text(*error));
  }
}

// Called with the lock released; a detached close holds the connection until it has closed.
asio::awaitable<void> close_all(std::vector<std::shared_ptr<rtc_adapter::PeerConnection>> peer_connections,
                                Closing closing) {
  const auto executor = co_await asio::this_coro::executor;
  for (auto& peer_connection : peer_connections) {
    // Detached closes are spawned on the caller's executor without waiting for one another;
    // awaited closes run one after another in vector order.
    if (closing == Closing::Detached) {
      runtime::spawn_detached(executor, close_removed(std::move(peer_connection)));
    } else {
      co_await close_removed(std::move(peer_connection));
    }
  }
}

}  // namespace

bool is_pending(const ConnectionEntry& entry) {
  if (!entry.peer_connection) return true;
  switch (entry.peer_connection->connection_state()) {
    case PeerConnectionState::Unspecified:
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting: return true;
    case PeerConnectionState::Connected:
    case PeerConnectionState::Disconnected:
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed: return false;
  }
  // This is reached only for a state value outside the listed enumerators, which is treated as
  // pending.
  return true;
}

asio::awaitable<std::optional<ConnectionRegistry::Refusal>> ConnectionRegistry::reserve(
    std::string pc_id, std::string client_ip, std::chrono::system_clock::time_point created_at, Admission admission) {
  auto entries = co_await write();
  // The counting happens under the same write lock as the insert. For example, A from this address
  // and pending, B from this address and connected, and C from another address and pending give
  // {3, 2, 2, 1}.
  Occupancy occupancy{entries->size(), 0, 0, 0};
  for (const auto& [key, entry] : *entries) {
    const bool same_address = entry.client_ip == client_ip;
    const bool pending = is_pending(entry);
    occupancy.same_address += same_address;
    occupancy.pending += pending;
    occupancy.same_address_pending += same_address && pending;
  }
  if (auto refusal = admission(occupancy)) co_return refusal;
  entries->emplace(std::move(pc_id), ConnectionEntry{.client_ip = std::move(client_ip),
                                                     .created_at = created_at,
                                                     .peer_connection = nullptr});
  co_return std::nullopt;
}

asio::awaitable<std::optional<ChannelCount>> ConnectionRegistry::store(
    const std::string& pc_id, std::shared_ptr<rtc_adapter::PeerConnection> peer_connection) {
  auto entries = co_await write();
  const auto it = entries->find(pc_id);
  if (it == entries->end()) co_return std::nullopt;
  it->second.peer_connection = std::move(peer_connection);
  co_return it->second.data_channel_count;
}

asio::awaitable<bool> ConnectionRegistry::remove(const std::string& pc_id) {
  // This is declared before the guard so it is destroyed after it: the entry's last
  // peer-connection handle goes only once the lock is released.
  std::optional<ConnectionEntry> removed;
  auto entries = co_await write();
  auto node = entries->extract(pc_id);
  if (node.empty()) co_return false;
  removed = std::move(node.mapped());
  co_return true;
}

asio::awaitable<std::size_t> ConnectionRegistry::count_testing() {
  const auto entries = co_await entries_.read();
  co_return static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(), [](const auto& item) {
    return item.second.data_channel_count->load() > 0;
  }));
}

asio::awaitable<bool> ConnectionRegistry::remove_and_close(const std::string& pc_id, Closing closing, EntryRule rule) {
  std::optional<ConnectionEntry> removed;
  {
    auto entries = co_await write();
    const auto it = entries->find(pc_id);
    // A missing key, or a given rule that rejects the entry, leaves the map unchanged and returns
    // false.
    if (it == entries->end() || (rule && !rule(it->second))) co_return false;
    removed = std::move(entries->extract(it).mapped());
  }
  std::vector<std::shared_ptr<rtc_adapter::PeerConnection>> closes;
  if (removed->peer_connection) closes.push_back(std::move(removed->peer_connection));
  co_await close_all(std::move(closes), closing);
  co_return true;
}

asio::awaitable<std::vector<std::string>> ConnectionRegistry::remove_stale(EntryRule is_stale, Closing closing,
                                                                           std::function<void(std::size_t)> found) {
  std::vector<std::string> stale;
  Removed removed;
  {
    auto entries = co_await write();
    for (const auto& [pc_id, entry] : *entries) {
      if (is_stale(entry)) stale.push_back(pc_id);
    }
    if (stale.empty()) co_return stale;
    found(stale.size());
    for (const auto& pc_id : stale) {
      auto node = entries->extract(pc_id);
      removed.emplace_back(pc_id, std::move(node.mapped()));
    }
  }
  std::vector<std::shared_ptr<rtc_adapter::PeerConnection>> closes;
  for (auto& [pc_id, entry] : removed) {
    if (entry.peer_connection) closes.push_back(std::move(entry.peer_connection));
  }
  co_await close_all(std::move(closes), closing);
  co_return stale;
}

asio::awaitable<ConnectionRegistry::Removed> ConnectionRegistry::remove_all() {
  auto entries = co_await write();
  Removed removed;
  removed.reserve(entries->size());
  while (!entries->empty()) {
    // Extracting from begin() until the map is empty moves each key and entry out without copying,
    // in the map's unspecified iteration order.
    auto node = entries->extract(entries->begin());
    removed.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  co_return removed;
}

asio::awaitable<void> ConnectionRegistry::remove_all_and_close(
    std::function<void(const std::string& pc_id)> before_close) {
  for (auto& [pc_id, entry] : co_await remove_all()) {
    if (!entry.peer_connection) continue;
    // This runs only for entries that had a peer connection, and only after the whole map was
    // emptied in one holding of the lock.
    before_close(pc_id);
    co_await close_removed(std::move(entry.peer_connection));
  }
}

asio::awaitable<ConnectionRegistry::Writing> ConnectionRegistry::write() {
  // The guard pairs the lock's write guard with count_, so its destructor stores the size before
  // the lock itself is released.
  co_return Writing(co_await entries_.write(), count_);
}

}  // namespace tessaly
