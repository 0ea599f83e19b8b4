#pragma once
// Finding the first TCP port at or above the start port that can be bound.

#include "app/src/server/event_sink.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace tessaly::host_server {

struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

// Tries each port from `start_port` up to 65535 on the IPv4 any-address,
// reporting each one that cannot be bound to the log and to every window.
std::optional<BoundListener> find_free_port(const boost::asio::any_io_executor& executor, std::uint16_t start_port,
                                            EventSink& events);

}  // namespace tessaly::host_server
