#pragma once

#include <boost/asio/awaitable.hpp>

namespace tessaly::host_server {

// One UDP datagram "ping" to the IPv4 limited-broadcast address, port 9; every
// failure is ignored.
boost::asio::awaitable<void> broadcast_ping();

}  // namespace tessaly::host_server
