#pragma once
// Finding the first TCP port at or above the start port that can be bound.

#include "server/app_handle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace tessaly::server {

struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

// Tries each port from `start_port` up to 65535 on the IPv4 any-address,
// reporting each one that cannot be bound to the log and to every window.
std::optional<BoundListener> find_free_port(const boost::asio::any_io_executor& executor, std::uint16_t start_port,
                                            AppHandle& app);

}  // namespace tessaly::server
