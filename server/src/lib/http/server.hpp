#pragma once
// HTTP/1.1 serving of a router behind the cross-origin layer.

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

namespace tessaly::http {

struct ServerLimits {
  std::size_t header_limit = 16 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // A new connection that sends nothing for this long is closed, so that
  // connections opened and left cost their descriptors only briefly.
  std::chrono::steady_clock::duration silence_timeout = std::chrono::seconds(5);
  // Covers the read of the first request's header once its first byte has
  // come, and on a connection kept open, the wait for the next request
  // and the read of its header.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // After an answer given before the request was read in full, what the
  // client still sends is read and dropped for this long and up to this
  // amount, so that the client gets to read the answer.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(10);
  std::size_t linger_limit = 8 * 1024 * 1024;
  // Open connections of one client address, loopback peers excepted (see
  // AddressSlots); one more is answered 429 at once and closed. A browser
  // opens up to six to a host, for all its tabs.
  std::size_t connections_per_address = 32;
};

// Serves until `shutdown` completes; then stops accepting, lets every open
// connection finish the request it is in, and returns once all have closed.
// A listener failure ends serving early with its error. On a strand (a
// task's); each connection then runs on a strand of its own.
boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                              std::shared_ptr<const Router> router,
                                              boost::asio::awaitable<void> shutdown, ServerLimits limits = {});

}  // namespace tessaly::http
