#pragma once
// A data channel that the remote peer opened on one of our peer connections.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessaly::rtc_adapter {

// Handlers run on the stack's signaling thread, one at a time per channel:
// keep them short and never block in them. Setting a handler replaces the
// previous one; none runs once the last handle to the channel is gone. Once
// the channel has closed it drops its handlers, so a handler may hold the
// channel itself.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual std::uint16_t id() const = 0;  // the SCTP stream id
  virtual bool is_open() const = 0;

  // Synchronous; the number of bytes sent. Call it from the channel's
  // handlers: from any other thread it waits for the stack's signaling thread.
  // A message larger than both ends allow is refused and the channel stays open.
  virtual Result<std::size_t> send_binary(std::span<const std::byte> message) = 0;

  // Runs once; at once, on the calling thread, when the channel is already open.
  virtual void on_open(std::function<void()> handler) = 0;
  // Text and binary messages alike.
  virtual void on_message(std::function<void(std::span<const std::byte>)> handler) = 0;
  virtual void on_close(std::function<void()> handler) = 0;
  // The stack reports errors only as a channel that closed with one; this runs
  // just before the close handler then.
  virtual void on_error(std::function<void(std::string_view)> handler) = 0;
};

}  // namespace tessaly::rtc_adapter
