#pragma once
// POST /webrtc/offer: where a test connection begins.

#include "base/session_description.hpp"
#include "http/message.hpp"
#include "offer_error.hpp"
#include "server_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tessaly {

// An offer's SDP text may be this long, and no longer.
inline constexpr std::size_t kMaxOfferSdpBytes = 65536;

// How long an answered connection may take to connect before it gives its
// place up, at most: a browser on a LAN connects within a second, a slow
// phone on a lossy link within a few.
inline constexpr std::chrono::seconds kConnectTimeLimit{10};

// Entries that have yet to connect, at most, of the whole registry and of
// one client address: a quarter of each connection limit, but no fewer than
// 10 and 2 (nor more than the limit itself), so that a small server admits
// tests starting together as before.
struct PendingLimits {
  std::uint64_t total;
  std::uint64_t per_ip;
};
PendingLimits pending_limits(const ServerConfig& config);

// The connect time limit of this run; never beyond the stale age.
std::chrono::seconds connect_time_limit(const ServerConfig& config);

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

// Removes the entry, then closes its connection after the lock is released.
boost::asio::awaitable<void> cleanup_connection(const ServerContext& context, const std::string& pc_id);

}  // namespace tessaly
