/*
 * Turns the server settings into WebRTC engine options and builds the engine from them. The NAT
 * 1-to-1 address is either taken as configured or found by an injected detector; build_rtc_api
 * injects detect_lan_ip for this. Once an address is set, only IPv4 candidates are kept, through
 * ipv4_only_filter. The ICE port range is checked before it is passed on.
 */
#include "rtc_api.hpp"

#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "rtc/native_engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tessaly {
namespace {

namespace asio = boost::asio;

std::optional<std::string> decide_nat_1to1_address(const std::optional<std::string>& nat_1to1_ip,
                                                   const DetectLanIp& detect) {
  // Any explicit address other than "auto" is returned as given, and detect is not called. An
  // unset setting falls through and is detected just like "auto".
  if (nat_1to1_ip && *nat_1to1_ip != "auto") return nat_1to1_ip;
  auto detected = detect();
  // The warning is logged only when the setting was present, which here means it was "auto". With
  // no setting at all, a failed detection quietly leaves the mapping off.
  if (!detected && nat_1to1_ip) {
    log::warn(log::server,
              "NAT 1-to-1 mapping explicitly requested ('auto'), but IP detection failed. Connection issues may "
              "occur in NAT environments.");
  }
  return detected;
}

}  // namespace

rtc_adapter::EngineOptions rtc_engine_options(const std::optional<std::string>& nat_1to1_ip,
                                              const std::optional<IcePortRange>& ice_port_range,
                                              const DetectLanIp& detect) {
  rtc_adapter::EngineOptions options;
  options.nat_1to1_address = decide_nat_1to1_address(nat_1to1_ip, detect);
  if (options.nat_1to1_address) {
    log::info(log::server, "Configuring WebRTC NAT 1-to-1 mapping for IP: {}",
              log::outside_text(*options.nat_1to1_address));
    // The filter is installed only alongside a mapped address. Without one, the options carry no
    // candidate filter.
    options.candidate_address_filter = ipv4_only_filter;
  }
  if (ice_port_range) {
    // Equal bounds give a one-port range, for example 50000-50000. A reversed range such as
    // 60000-50000 is logged, and port_range stays unset.
    if (ice_port_range->max >= ice_port_range->min) {
      options.port_range = rtc_adapter::PortRange{ice_port_range->min, ice_port_range->max};
    } else {
      log::error(log::server, "Failed to set ephemeral UDP port range {}-{}: {}", ice_port_range->min,
                 ice_port_range->max, "invalid port number");
    }
  }
  return options;
}

std::shared_ptr<const rtc_adapter::RtcApi> build_rtc_api(const ServerConfig& config) {
  return rtc_adapter::make_native_engine(rtc_engine_options(config.nat_1to1_ip, config.ice_port_range, detect_lan_ip));
}

std::optional<std::string> detect_lan_ip() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  // Port 0 lets the system pick any free local port. Only the route chosen by the connect below
  // matters, not the port.
  if (!error) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) {
    log::debug(log::server, "Failed to bind socket for LAN IP detection: {}", error.message());
    return std::nullopt;
  }
  // Connecting a UDP socket sends nothing; it makes the system choose the
  // route and with it our local address.
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 80), error);
  // local_endpoint is queried only when connect succeeded. A failure in that query also lands in
  // `error` and is caught by the check that follows.
  const auto local = error ? asio::ip::udp::endpoint() : socket.local_endpoint(error);
  if (error) {
    log::debug(log::server, "Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)");
    return std::nullopt;
  }
  auto address = local.address().to_string();
  log::debug(log::server, "Auto-detected LAN/Gateway IP: {}", address);
  return address;
}

// make_address_v4 accepts only IPv4 text, so IPv6 literals and host names give an error code and
// are filtered out.
bool ipv4_only_filter(std::string_view ip) {
  boost::system::error_code error;
  asio::ip::make_address_v4(std::string(ip), error);
  return !error;
}

}  // namespace tessaly
