#pragma once
// Our view of the WebRTC stack: an engine that creates peer connections, and
// their data channels. Nothing outside rtc/ sees the stack's own types.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tessaly::rtc {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// W3C names, "Unspecified" for the unset state.
std::string_view state_name(PeerConnectionState state);

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual PeerConnectionState connection_state() const = 0;

  // Closes the connection; the text of the stack's error when the close failed.
  virtual boost::asio::awaitable<std::optional<std::string>> close() = 0;
};

}  // namespace tessaly::rtc
