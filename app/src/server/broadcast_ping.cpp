/*
 * Sends a single broadcast datagram from an ephemeral IPv4 UDP socket and quietly abandons the
 * attempt on any error.
 */
#include "app/src/server/broadcast_ping.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

namespace tessaly::host_server {

boost::asio::awaitable<void> broadcast_ping() {
  namespace asio = boost::asio;
  using asio::ip::udp;
  boost::system::error_code ec;
  udp::socket socket(co_await asio::this_coro::executor);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return;
  // Without SO_BROADCAST the send to the broadcast address is refused; a failure here is left for
  // the send to report into ec, which is then ignored.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  constexpr std::string_view kPayload = "ping";
  co_await socket.async_send_to(asio::buffer(kPayload), udp::endpoint(asio::ip::address_v4::broadcast(), 9),
                                asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace tessaly::host_server
