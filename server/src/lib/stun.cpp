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
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessaly {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::size_t kReceiveBufferSize = 1500;
constexpr auto kPauseAfterReceiveError = std::chrono::milliseconds(100);
// Errors come back as values: cancellation is checked explicitly after each wait.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct HostAndPort {
  std::string host;
  std::string port;
};

// "host:port" or "[ipv6]:port", split at the last colon; the port must be a
// 16-bit number.
std::optional<HostAndPort> split_host_port(std::string_view text) {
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

  udp::resolver resolver(co_await asio::this_coro::executor);
  const auto [resolve_error, results] =
      co_await resolver.async_resolve(parts->host, parts->port, udp::resolver::numeric_service, kAsTuple);
  if (resolve_error) co_return resolve_error;

  boost::system::error_code error = asio::error::host_not_found;
  for (const auto& entry : results) {
    socket.open(entry.endpoint().protocol(), error);
    if (!error) socket.bind(entry.endpoint(), error);
    if (!error) co_return std::error_code{};
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return error;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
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

  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  asio::steady_timer pause(executor);
  const auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };

  for (;;) {
    udp::endpoint source;
    const auto [receive_error, received] = co_await socket.async_receive_from(asio::buffer(buffer), source, kAsTuple);
    if (cancelled()) break;
    if (receive_error) {
      log::error(log::server, "STUN server socket error: {}", receive_error.message());
      pause.expires_after(kPauseAfterReceiveError);
      co_await pause.async_wait(kAsTuple);
      if (cancelled()) break;
      continue;
    }

    const std::span<const std::uint8_t> datagram(buffer.data(), received);
    if (!stun::is_binding_request(datagram)) continue;

    const auto source_text = endpoint_text(source);
    log::debug(log::server, "STUN Binding Request from {}", source_text);
    if (source.address().is_v6()) {
      log::debug(log::server, "IPv6 STUN request from {}, not supported", source_text);
      continue;
    }

    const auto response = stun::binding_success_response(datagram, source.address().to_v4().to_bytes(), source.port());
    const auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(response), source, kAsTuple);
    if (cancelled()) break;
    if (send_error) {
      log::warn(log::server, "Failed to send STUN response to {}: {}", source_text, send_error.message());
    } else {
      log::debug(log::server, "STUN response sent to {}", source_text);
    }
  }
  co_return std::make_error_code(std::errc::operation_canceled);
}

}  // namespace tessaly
