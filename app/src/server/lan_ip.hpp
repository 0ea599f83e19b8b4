#pragma once
// The one address shown to the user as where other devices reach the test
// page, chosen from the interface names and addresses alone.

#include "app/src/server/network_interfaces.hpp"
#include "base/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessaly::host_server {

struct LanIp {
  std::string address;  // IPv4, dotted decimal
  bool needs_warning;   // the interface is not Wi-Fi or Ethernet by its name
};

// Prefers private addresses on Wi-Fi or Ethernet interfaces, skips virtual,
// tunnelled, container and loopback-named ones; equal scores keep the listed order.
// None when the listing failed (logged) or nothing survives.
std::optional<LanIp> select_best_lan_ip(const Result<std::vector<InterfaceAddress>>& interfaces);

// The same choice over the machine's interfaces, made afresh at every call.
std::optional<LanIp> select_best_lan_ip();

}  // namespace tessaly::host_server
