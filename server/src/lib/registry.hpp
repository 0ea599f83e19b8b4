#pragma once
// The shared record of one server run and its registry of test connections.

#include "load_gauge.hpp"
#include "rtc/peer_connection.hpp"
#include "runtime/rw_lock.hpp"
#include "settings.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace tessaly {

class RtcApi;

// Admitted, still open data channels of one connection. Handlers hold their own
// handles, so it may outlive the entry.
using ChannelCount = std::shared_ptr<std::atomic<std::size_t>>;

struct ConnectionEntry {
  std::string client_ip;
  std::chrono::system_clock::time_point created_at;
  ChannelCount data_channel_count = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<rtc_adapter::PeerConnection> peer_connection;  // set once, after the reservation
};

// Keyed by `pc_id`.
using ConnectionMap = std::unordered_map<std::string, ConnectionEntry>;
using ConnectionRegistry = runtime::AsyncRwLock<ConnectionMap>;

struct ServerContext {
  ServerConfig config;  // its port is the bound one
  std::chrono::system_clock::time_point start_time;
  std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<RtcApi> api;
  std::shared_ptr<LoadGauge> load = std::make_shared<LoadGauge>();
};

}  // namespace tessaly
