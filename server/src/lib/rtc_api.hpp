#pragma once
// The WebRTC engine of a server run, set up from its settings.

#include "rtc/engine.hpp"
#include "settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

using DetectLanIp = std::function<std::optional<std::string>()>;

// The factory of the server side of every test connection of one run. Never
// fails towards the caller: refused settings are logged and left out.
std::shared_ptr<const rtc_adapter::RtcApi> build_rtc_api(const ServerConfig& config);

// The engine options of a run; `detect` runs only when the NAT 1-to-1
// address is to be detected.
rtc_adapter::EngineOptions rtc_engine_options(const std::optional<std::string>& nat_1to1_ip,
                                              const std::optional<IcePortRange>& ice_port_range,
                                              const DetectLanIp& detect);

// The local address of the route towards 8.8.8.8, found without sending anything.
std::optional<std::string> detect_lan_ip();

// True exactly for an IPv4 address.
bool ipv4_only_filter(std::string_view ip);

}  // namespace tessaly
