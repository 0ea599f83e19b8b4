#pragma once
// The shared record of one server run.

#include "load_gauge.hpp"
#include "registry.hpp"
#include "settings.hpp"

#include <chrono>
#include <memory>

namespace tessaly {

namespace rtc_adapter {
class RtcApi;
}

struct ServerContext {
  ServerConfig config;  // its port is the bound one
  std::chrono::system_clock::time_point start_time;
  std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
  std::shared_ptr<const rtc_adapter::RtcApi> api;
  std::shared_ptr<LoadGauge> load = std::make_shared<LoadGauge>();
};

}  // namespace tessaly
