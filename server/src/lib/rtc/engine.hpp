#pragma once
// The WebRTC engine of one server run: the factory of its peer connections.

#include "result.hpp"
#include "rtc/peer_connection.hpp"
#include "settings.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::rtc {

struct IceServer {
  std::string url;
  std::string username;
  std::string credential;
};

struct EngineOptions {
  // Announced in place of the interface address of our host candidates.
  std::optional<std::string> nat_1to1_address;
  // Decides which local addresses may become candidates; empty lets every one through.
  std::function<bool(std::string_view ip)> candidate_address_filter;
  // The UDP ports of every ICE socket, both ends included; min <= max.
  std::optional<IcePortRange> port_range;
  // The stack ignores loopback interfaces; tests on loopback turn this on.
  bool gather_loopback = false;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Safe to call from several threads at once.
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      const std::vector<IceServer>& ice_servers) const = 0;
};

// The engine on top of the native WebRTC stack. Its failure is a broken
// invariant of the stack and throws.
std::shared_ptr<Engine> make_native_engine(EngineOptions options);

}  // namespace tessaly::rtc
