#pragma once
// The WebRTC engine of one server run: `RtcApi`, the factory of its peer connections.

#include "base/result.hpp"
#include "rtc/peer_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::rtc_adapter {

struct IceServer {
  std::string url;
  std::string username;
  std::string credential;
};

// UDP ports, both ends included; min <= max.
struct PortRange {
  std::uint16_t min;
  std::uint16_t max;

  bool operator==(const PortRange&) const = default;
};

struct EngineOptions {
  // Announced in place of the interface address of our host candidates.
  std::optional<std::string> nat_1to1_address;
  // Decides which local addresses may become candidates; empty lets every one through.
  std::function<bool(std::string_view ip)> candidate_address_filter;
  // The ports of every ICE socket.
  std::optional<PortRange> port_range;
  // The stack ignores loopback interfaces; tests on loopback turn this on.
  bool gather_loopback = false;
};

class RtcApi {
 public:
  virtual ~RtcApi() = default;

  // Safe to call from several threads at once. Resumes on the awaiting
  // coroutine's executor; a cancelled wait ends at once, and a connection the
  // stack makes after that is closed again.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_peer_connection(
      std::vector<IceServer> ice_servers) const = 0;
};

}  // namespace tessaly::rtc_adapter
