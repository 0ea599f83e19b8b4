#include "registry.hpp"

#include "log/log.hpp"
#include "log/outside_text.hpp"

#include <algorithm>

namespace tessaly {

namespace asio = boost::asio;

asio::awaitable<std::optional<OfferError>> ConnectionRegistry::reserve(std::string pc_id, std::string client_ip,
                                                                       std::chrono::system_clock::time_point created_at,
                                                                       Admission admission) {
  auto entries = co_await write();
  const auto same_address = std::count_if(entries->begin(), entries->end(),
                                          [&](const auto& item) { return item.second.client_ip == client_ip; });
  if (auto refusal = admission(Occupancy{entries->size(), static_cast<std::size_t>(same_address)})) co_return refusal;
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

asio::awaitable<std::optional<ConnectionEntry>> ConnectionRegistry::remove(const std::string& pc_id) {
  auto entries = co_await write();
  auto node = entries->extract(pc_id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

asio::awaitable<std::size_t> ConnectionRegistry::count_testing() {
  const auto entries = co_await entries_.read();
  co_return static_cast<std::size_t>(std::count_if(entries->begin(), entries->end(), [](const auto& item) {
    return item.second.data_channel_count->load() > 0;
  }));
}

asio::awaitable<ConnectionRegistry::Removed> ConnectionRegistry::remove_stale(StaleRule is_stale) {
  auto entries = co_await write();
  std::vector<std::string> stale;
  for (const auto& [pc_id, entry] : *entries) {
    if (is_stale(entry)) stale.push_back(pc_id);
  }
  Removed removed;
  if (stale.empty()) co_return removed;
  log::info(log::server, "Periodic cleanup removing {} stale connections", stale.size());
  for (auto& pc_id : stale) {
    auto node = entries->extract(pc_id);
    removed.emplace_back(std::move(pc_id), std::move(node.mapped()));
  }
  co_return removed;
}

asio::awaitable<ConnectionRegistry::Removed> ConnectionRegistry::remove_all() {
  auto entries = co_await write();
  Removed removed;
  removed.reserve(entries->size());
  while (!entries->empty()) {
    auto node = entries->extract(entries->begin());
    removed.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  co_return removed;
}

asio::awaitable<ConnectionRegistry::Writing> ConnectionRegistry::write() {
  co_return Writing(co_await entries_.write(), count_);
}

asio::awaitable<void> ConnectionRegistry::close_removed(rtc_adapter::PeerConnection& peer_connection) {
  const auto error = co_await peer_connection.close();
  if (error) {
    log::warn(log::server, "Error closing peer connection during cleanup: {}", log::outside_text(*error));
  }
}

}  // namespace tessaly
