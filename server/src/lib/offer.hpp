#pragma once
// POST /webrtc/offer: where a test connection begins.

#include "base/session_description.hpp"
#include "http/message.hpp"
#include "offer_error.hpp"
#include "server_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tessaly {

// An offer's SDP text may be this long, and no longer.
inline constexpr std::size_t kMaxOfferSdpBytes = 65536;

struct OfferResponse {
  SessionDescription answer;
  std::string pc_id;
};

// The route handler: reads the body, forms the client address text and runs
// `process_offer` under the overall time limit.
boost::asio::awaitable<http::Response> handle_offer(std::shared_ptr<const ServerContext> context,
                                                    http::Request request);

// The peer's IP address, or for a loopback peer the first address it names
// in "x-forwarded-for" when that header holds only visible ASCII and tabs.
std::string client_address_text(const http::Request& request);

// Reserves a registry entry within the limits, creates the server's peer
// connection, answers the offer and waits for our candidates.
boost::asio::awaitable<tl::expected<OfferResponse, OfferError>> process_offer(
    std::shared_ptr<const ServerContext> context, std::string client_ip, SessionDescription offer);

// Removes the entry, then closes the connection after the lock is released.
boost::asio::awaitable<void> cleanup_connection(const ServerContext& context, const std::string& pc_id,
                                                rtc_adapter::PeerConnection& peer_connection);

}  // namespace tessaly
