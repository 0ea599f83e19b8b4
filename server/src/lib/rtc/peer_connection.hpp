#pragma once
// Our view of one peer connection of the WebRTC stack (the engine that creates
// them is in engine.hpp, their channels in data_channel.hpp). Nothing outside
// native/ sees the stack's own types.

#include "base/result.hpp"
#include "base/session_description.hpp"
#include "rtc/data_channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::rtc_adapter {

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// W3C names, "Unspecified" for the unset state.
std::string_view state_name(PeerConnectionState state);

enum class IceGatheringState { New, Gathering, Complete };

// The server side of one test connection.
//
// The awaitable operations resume on the awaiting coroutine's executor and
// give up at once when their wait is cancelled (the stack then finishes the
// operation on its own). Handlers run on the stack's signaling thread: keep
// them short and never block in them. Setting a handler replaces the previous
// one; no handler runs once close() has completed or the last handle to the
// connection is gone.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual boost::asio::awaitable<Result<void>> set_remote_description(const SessionDescription& description) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  // Starts the gathering of our candidates.
  virtual boost::asio::awaitable<Result<void>> set_local_description(const SessionDescription& description) = 0;

  // Both states as the stack last reported them; reading never waits for
  // the stack's threads, so it is safe under any lock.
  virtual IceGatheringState ice_gathering_state() const = 0;
  virtual PeerConnectionState connection_state() const = 0;
  // With the candidates gathered so far; none when there is none yet or the
  // wait was cancelled.
  virtual boost::asio::awaitable<std::optional<SessionDescription>> local_description() const = 0;

  virtual void on_connection_state_change(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) = 0;
  // A channel opened by the remote peer. Handlers set on the channel inside
  // this handler see every message; messages that arrive while a channel has
  // no message handler are dropped.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  // Runs once when the peer has ended the connection: it closed DTLS or
  // ended the SCTP association, as a browser does when its test ends. The
  // connection state shows that only seconds later, once consent checks fail.
  virtual void on_ended(std::function<void()> handler) = 0;

  // Closes the connection; the text of the stack's error when the close failed.
  // Closing again does nothing more.
  virtual boost::asio::awaitable<std::optional<std::string>> close() = 0;
};

}  // namespace tessaly::rtc_adapter
