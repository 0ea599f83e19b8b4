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
  // Covers the wait for a request on an idle connection and the read of its header.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // After an answer given before the request was read in full, what the
  // client still sends is read and dropped for this long and up to this
  // amount, so that the client gets to read the answer.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(10);
  std::size_t linger_limit = 8 * 1024 * 1024;
};

// Serves until `shutdown` completes; then stops accepting, lets every open
// connection finish the request it is in, and returns once all have closed.
// A listener failure ends serving early with its error. On a strand (a
// task's); each connection then runs on a strand of its own.
boost::asio::awaitable<std::error_code> serve(boost::asio::ip::tcp::acceptor acceptor,
                                              std::shared_ptr<const Router> router,
                                              boost::asio::awaitable<void> shutdown, ServerLimits limits = {});

}  // namespace tessaly::http
