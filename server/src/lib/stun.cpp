/*
 * Runs the STUN responder as one coroutine over one UDP socket. run_stun_server binds through
 * bind_socket, then loops: it waits until the socket is readable, drains up to a batch of
 * datagrams with nonblocking recvmsg, answers each Binding Request from an IPv4 source using
 * stun_message, and waits again. On IPv4 sockets IP_PKTINFO is switched on, so receive_datagram
 * learns which local address was asked and send_answer replies from that address. Cancellation is
 * checked after every wait and ends the loop with operation_canceled. Receive errors other than
 * would-block are logged and followed by a short pause.
 */
#include "stun.hpp"

#include "log/log.hpp"
#include "stun_message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tessaly {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// One datagram fits here; a longer request is cut, and a Binding Request needs only its 20-byte
// header.
constexpr std::size_t kReceiveBufferSize = 1500;
constexpr std::size_t kDatagramsPerWakeUp = 64;
constexpr int kReceiveQueueBytes = 1 << 20;
// Waited after a receive error, so a socket that keeps failing is retried ten times a second, not
// in a tight loop.
constexpr auto kPauseAfterReceiveError = std::chrono::milliseconds(100);
// Errors come back as values: cancellation is checked explicitly after each wait.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Both codes are checked because a nonblocking call may report either one for an empty queue or a
// full send buffer.
bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

struct HostAndPort {
  std::string host;
  std::string port;
};

// "host:port" or "[ipv6]:port", split at the last colon; the port must be a
// 16-bit number.
std::optional<HostAndPort> split_host_port(std::string_view text) {
  // The split is at the last colon so an IPv6 address keeps its own colons: "[::1]:3478" gives
  // host "::1" and port "3478". A port such as "70000" or "34x" fails the from_chars range and
  // full-match checks.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  const auto port = text.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostAndPort{std::string(host), std::string(port)};
}

// Tries each resolved address in turn, like any socket bind by name; the
// error is the last one met.
asio::awaitable<std::error_code> bind_socket(udp::socket& socket, std::string_view bind_address) {
  const auto parts = split_host_port(bind_address);
  if (!parts) co_return std::make_error_code(std::errc::invalid_argument);

  // numeric_service means the port is never looked up as a service name.
  udp::resolver resolver(co_await asio::this_coro::executor);
  const auto [resolve_error, results] =
      co_await resolver.async_resolve(parts->host, parts->port, udp::resolver::numeric_service, kAsTuple);
  if (resolve_error) co_return resolve_error;

  // It starts as host_not_found so that an empty result list returns that error.
  boost::system::error_code error = asio::error::host_not_found;
  for (const auto& entry : results) {
    socket.open(entry.endpoint().protocol(), error);
    if (!error) socket.bind(entry.endpoint(), error);
    if (!error) co_return std::error_code{};
    boost::system::error_code ignored;
    // Closed so that the next entry, perhaps of another protocol, opens a fresh socket.
    socket.close(ignored);
  }
  co_return error;
}

// The request's source and the address it was sent to, which the answer is
// sent from: a client that asked 127.0.0.1 drops an answer from any other
// address of the host.
struct ReceivedDatagram {
  std::size_t size = 0;
  udp::endpoint source;
  std::optional<in_addr> destination;
};

boost::system::error_code receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer,
                                           ReceivedDatagram& received) {
  iovec io{buffer.data(), buffer.size()};
  // Room for exactly one in_pktinfo control message, the only kind read.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message{};
  message.msg_name = received.source.data();
  // The endpoint's full capacity is offered so any address family fits; it is then shrunk to the
  // length the kernel wrote.
  message.msg_namelen = static_cast<socklen_t>(received.source.capacity());
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_DONTWAIT keeps the call from blocking; an empty queue comes back as would-block and ends
  // the batch.
  const auto n = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
  if (n < 0) return {errno, boost::system::system_category()};
  received.size = static_cast<std::size_t>(n);  // a longer datagram is cut to the buffer
  received.source.resize(message.msg_namelen);
  // Cleared first so that a datagram without IP_PKTINFO, as on an IPv6 socket, reports no
  // destination.
  received.destination.reset();
  for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      received.destination = info.ipi_addr;
    }
  }
  return {};
}

boost::system::error_code send_answer(udp::socket& socket, std::span<const std::uint8_t> answer,
                                      const ReceivedDatagram& request) {
  iovec io{const_cast<std::uint8_t*>(answer.data()), answer.size()};
  // Zeroed, so only ipi_spec_dst is set in the control message below.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(request.source.data());
  message.msg_namelen = static_cast<socklen_t>(request.source.size());
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Without a known destination no control message is attached, and the kernel picks the source
  // address.
  if (request.destination) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    auto* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = *request.destination;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  if (::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT) < 0) return {errno, boost::system::system_category()};
  return {};
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // IPv6 addresses are bracketed so the port's colon cannot be confused with the address's own
  // colons.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

asio::awaitable<std::error_code> run_stun_server(std::string bind_address) {
  const auto executor = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;

  udp::socket socket(executor);
  if (const auto error = co_await bind_socket(socket, bind_address)) co_return error;
  log::info(log::server, "STUN server listening on {}", bind_address);

  // IP_PKTINFO is set only on IPv4 sockets, so an IPv6-bound socket answers from whatever address
  // the kernel picks; the setsockopt result is not checked.
  if (socket.local_endpoint().protocol() == udp::v4()) {
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  // Requests are answered one after the other, so a burst of gathering clients
  // waits in this queue; the system caps the size it grants.
  boost::system::error_code ignored;
  socket.set_option(udp::socket::receive_buffer_size(kReceiveQueueBytes), ignored);

  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  asio::steady_timer pause(executor);
  const auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };

  for (;;) {
    // This waits for readability without reading, so the batch below can drain with nonblocking
    // calls. An error from the wait itself skips the batch and goes to the error handling.
    const auto [wait_error] = co_await socket.async_wait(udp::socket::wait_read, kAsTuple);
    if (cancelled()) break;
    boost::system::error_code receive_error = wait_error;
    // One wake-up answers what has queued up meanwhile, still one datagram
    // after the other; the bound keeps the thread fair to the runtime's other work.
    for (std::size_t answered = 0; !receive_error && answered < kDatagramsPerWakeUp; ++answered) {
      ReceivedDatagram received;
      receive_error = receive_datagram(socket, buffer, received);
      if (receive_error) break;

      const std::span<const std::uint8_t> datagram(buffer.data(), received.size);
      // Any other datagram is dropped unanswered but still counts toward the batch bound.
      if (!stun::is_binding_request(datagram)) continue;

      const auto& source = received.source;
      // The address text costs more than the answer; make it only for a line that is written.
      const bool debug = log::enabled(log::server, log::Level::Debug);
      if (debug) log::debug(log::server, "STUN Binding Request from {}", endpoint_text(source));
      // Only IPv4 sources get an answer, since the response built below holds an IPv4 address.
      if (source.address().is_v6()) {
        if (debug) log::debug(log::server, "IPv6 STUN request from {}, not supported", endpoint_text(source));
        continue;
      }

      const auto response =
          stun::binding_success_response(datagram, source.address().to_v4().to_bytes(), source.port());
      auto send_error = send_answer(socket, response, received);
      // A full send buffer gets one wait for writability and one more try. Any failure after that
      // is logged and the request goes unanswered.
      if (would_block(send_error)) {
        const auto [writable_error] = co_await socket.async_wait(udp::socket::wait_write, kAsTuple);
        if (cancelled()) break;
        send_error = writable_error ? writable_error : send_answer(socket, response, received);
      }
      if (send_error) {
        log::warn(log::server, "Failed to send STUN response to {}: {}", endpoint_text(source), send_error.message());
      } else if (debug) {
        log::debug(log::server, "STUN response sent to {}", endpoint_text(source));
      }
    }
    if (cancelled()) break;
    // A full batch or an empty queue goes back to waiting; only other errors fall through to the
    // log line and pause.
    if (!receive_error || would_block(receive_error)) continue;
    log::error(log::server, "STUN server socket error: {}", receive_error.message());
    pause.expires_after(kPauseAfterReceiveError);
    co_await pause.async_wait(kAsTuple);
    if (cancelled()) break;
  }
  // Reached only through cancellation, since a failed bind returns earlier.
  co_return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace tessaly
