/*
 * Turns a client's WebRTC offer into the server's answer. handle_offer parses the body, forms the
 * client address and runs process_offer under the overall time limit. process_offer checks the
 * SDP's size, type and candidates, reserves a registry entry through an admission check, then
 * creates and stores the peer connection, applies offer and answer, and waits for ICE gathering.
 * Each failure after the connection is stored goes through fail_after_cleanup, which removes the
 * entry and closes its connection. Success spawns a task that frees the place if the client never
 * connects.
 */
#include "offer.hpp"

#include "channels.hpp"
#include "cleanup.hpp"
#include "http/field_text.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "offer_request.hpp"
#include "rtc/client_candidates.hpp"
#include "rtc/offer_check.hpp"
#include "rtc_api.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "uuid.hpp"

#include <boost/asio/this_coro.hpp>

namespace tessaly {
namespace {

namespace asio = boost::asio;

using GatheringSignal = runtime::AsyncMutex<std::optional<runtime::OneshotSender<runtime::Unit>>>;

// Whoever signals first takes the sender out, so at most one signal is ever sent.
asio::awaitable<void> signal_gathering_complete(std::shared_ptr<GatheringSignal> gathering_signal) {
  // The lock makes checking, sending and emptying one step, so the direct calls in process_offer
  // and a detached call from the gathering callback cannot both send.
  auto sender = co_await gathering_signal->lock();
  // send consumes the sender; the reset below leaves an empty optional, so every later caller
  // sends nothing.
  if (*sender) std::move(**sender).send(runtime::Unit{});
  sender->reset();
}

tl::unexpected<OfferError> fail(unsigned status, std::string_view text) {
  return tl::unexpected(OfferError{status, std::string(text)});
}

using Refusal = ConnectionRegistry::Refusal;

// A reservation within both limits and the load the server can answer, or the refusal.
asio::awaitable<std::optional<OfferError>> reserve(const ServerContext& context, const std::string& pc_id,
                                                   const std::string& client_ip) {
  // The checks run in this order, and the first limit hit names the refusal: total entries,
  // entries from this address, pending entries overall, pending from this address, then load.
  const auto admission = [&](const ConnectionRegistry::Occupancy& occupancy) -> std::optional<Refusal> {
    const auto& config = context.config;
    // With max_connections 100, a new entry is admitted only while at most 99 exist; the other
    // checks compare the same way.
    if (occupancy.entries >= config.max_connections) {
      log::warn(log::server, "Connection limit reached ({}/{})", occupancy.entries, config.max_connections);
      return Refusal::AtCapacity;
    }
    if (occupancy.same_address >= config.max_connections_per_ip) {
      // client_ip may come from a request header, so it is logged only as outside text.
      log::warn(log::server, "Per-IP connection limit reached for {} ({}/{})", log::outside_text(client_ip),
                occupancy.same_address, config.max_connections_per_ip);
      return Refusal::FromThisAddress;
    }
    // Offers that never connect would otherwise hold every place until they
    // go stale, and keep out the tests that do connect.
    const auto limits = pending_limits(config);
    if (occupancy.pending >= limits.total) {
      log::warn(log::server, "Pending connection limit reached ({}/{})", occupancy.pending, limits.total);
      return Refusal::AtCapacity;
    }
    if (occupancy.same_address_pending >= limits.per_ip) {
      log::warn(log::server, "Per-IP pending connection limit reached for {} ({}/{})", log::outside_text(client_ip),
                occupancy.same_address_pending, limits.per_ip);
      return Refusal::FromThisAddress;
    }
    // Beyond what the server can answer in time, a new test would cost the
    // running ones their probes.
    if (const auto load = context.load->refusal(occupancy.entries)) {
      // demand() is a fraction, printed as a whole percentage.
      log::warn(log::server, "Load limit reached ({:.0f}% of CPU time asked for, {} datagrams dropped)",
                load->demand() * 100, load->socket_drops);
      return Refusal::AtCapacity;
    }
    return std::nullopt;
  };
  const auto refusal =
      co_await context.connections->reserve(pc_id, client_ip, std::chrono::system_clock::now(), admission);
  if (!refusal) co_return std::nullopt;
  // A per-address refusal becomes 429; every other refusal becomes 503.
  if (*refusal == Refusal::FromThisAddress) co_return OfferError{429, "Too many connections from your IP"};
  co_return OfferError{503, "Server at capacity, try again later"};
}

asio::awaitable<tl::unexpected<OfferError>> fail_after_cleanup(const ServerContext& context, const std::string& pc_id,
                                                               unsigned status, std::string_view text) {
  co_await cleanup_connection(context, pc_id);
  co_return fail(status, text);
}

// Without a local candidate the browser has nothing to connect to: our ICE
// sockets could not be bound, as when every port of the range is taken.
bool has_candidate(std::string_view sdp) {
  // After a miss the search resumes one byte on; only a match at the start of the text or just
  // after a line feed counts, so "a=candidate:" inside another line's value is ignored.
  for (std::size_t at = 0; (at = sdp.find("a=candidate:", at)) != std::string_view::npos; ++at) {
    if (at == 0 || sdp[at - 1] == '\n') return true;
  }
  return false;
}

std::string port_range_text(const ServerConfig& config) {
  // Empty when no range is configured, so the log line then reads "no UDP port could be bound".
  if (!config.ice_port_range) return "";
  return fmt::format(" in the range {}-{}", config.ice_port_range->min, config.ice_port_range->max);
}

}  // namespace

std::string client_address_text(const http::Request& request) {
  // The header is read only when the peer is loopback; anyone else's address is used as it is.
  if (http::is_loopback(request.client.address())) {
    if (const auto forwarded = request.header("x-forwarded-for"); forwarded && http::is_visible_text(*forwarded)) {
      return std::string(http::trim_spaces_and_tabs(forwarded->substr(0, forwarded->find(','))));
    }
  }
  return request.client.address().to_string();
}

PendingLimits pending_limits(const ServerConfig& config) {
  const auto quarter = [](std::uint64_t limit, std::uint64_t floor) {
    // With max_connections 100: max(25, min(100, 10)) = 25; with 20: max(5, 10) = 10; with 6:
    // max(1, 6) = 6. A per-IP limit of 1 gives max(0, min(1, 2)) = 1.
    return std::max(limit / 4, std::min(limit, floor));
  };
  return {quarter(config.max_connections, 10), quarter(config.max_connections_per_ip, 2)};
}

std::chrono::seconds connect_time_limit(const ServerConfig& config) {
  // With a stale age of 5 s the limit is 5 s; with 60 s it is kConnectTimeLimit.
  return std::min(kConnectTimeLimit, config.stale_connection_age);
}

asio::awaitable<void> cleanup_connection(const ServerContext& context, const std::string& pc_id) {
  co_await context.connections->remove_and_close(pc_id, Closing::Awaited);
}

asio::awaitable<tl::expected<OfferResponse, OfferError>> process_offer(std::shared_ptr<const ServerContext> context,
                                                                       std::string client_ip,
                                                                       SessionDescription offer) {
  const auto& config = context->config;
  // The checks up to offer_refusal come before the reservation, so a refused offer takes no
  // registry place.
  if (offer.sdp.size() > kMaxOfferSdpBytes) {
    log::warn(log::server, "SDP too large: {} bytes from {}", offer.sdp.size(), log::outside_text(client_ip));
    co_return fail(400, "SDP exceeds maximum size");
  }
  if (offer.type != SdpType::Offer) {
    log::warn(log::server, "Received invalid SDP type: {}", sdp_type_name(offer.type));
    co_return fail(400, "Invalid SDP type, expected 'offer'");
  }
  auto narrowed = rtc_adapter::keep_client_candidates(offer.sdp, client_ip);
  if (narrowed.dropped > 0) {
    log::info(log::server,
              "Dropped {} remote candidates of the offer from {}: checks go only to the client's own address",
              narrowed.dropped, log::outside_text(client_ip));
  }
  offer.sdp = std::move(narrowed.sdp);
  // Before any reservation or stack object: what the stack cannot apply may
  // end the process. What it is given is checked, after the narrowing: the
  // stack's reader takes time quadratic in the candidates, and hundreds of
  // them would hold a runtime thread for milliseconds.
  if (const auto refusal = rtc_adapter::offer_refusal(offer.sdp)) {
    log::warn(log::server, "Refused offer SDP from {}: {}", log::outside_text(client_ip), *refusal);
    co_return fail(400, "Invalid offer SDP");
  }

  // pc_id is the registry key and is returned to the client with the answer.
  const auto pc_id = random_uuid();
  auto refused = co_await reserve(*context, pc_id, client_ip);
  if (refused) co_return tl::unexpected(std::move(*refused));

  std::vector<rtc_adapter::IceServer> ice_servers;
  // STUN is the only ICE server ever configured, and it takes two empty strings beside the URL.
  if (config.stun_enabled) ice_servers.push_back({config.stun_url, "", ""});
  auto created = co_await context->api->create_peer_connection(std::move(ice_servers));
  if (!created) {
    log::error(log::server, "Failed to create peer connection: {}", log::outside_text(created.error()));
    co_await cleanup_connection(*context, pc_id);
    co_return fail(500, "Failed to create connection");
  }
  const std::shared_ptr<rtc_adapter::PeerConnection> peer_connection = std::move(*created);
  log::info(log::server, "New PeerConnection created: {} from IP: {}", pc_id, log::outside_text(client_ip));

  const auto channel_count = co_await context->connections->store(pc_id, peer_connection);
  if (!channel_count) {
    log::error(log::server, "Connection metadata missing for {}", pc_id);
    // Nobody else holds it; closing now frees its sockets at once.
    co_await peer_connection->close();
    co_return fail(500, "Internal state error");
  }

  const auto executor = co_await asio::this_coro::executor;
  peer_connection->on_data_channel(on_data_channel(*channel_count));
  peer_connection->on_connection_state_change(on_peer_state_change(pc_id, context, executor));
  peer_connection->on_ended(on_peer_ended(pc_id, context->connections, executor));

  // In WebRTC the answer can be made only after the remote offer is applied, and applying it as
  // the local description starts candidate gathering, which the wait below depends on.
  const auto remote_applied = co_await peer_connection->set_remote_description(offer);
  if (!remote_applied) {
    log::error(log::server, "Failed to set remote description ({}): {}", pc_id,
               log::outside_text(remote_applied.error()));
    auto failure = co_await fail_after_cleanup(*context, pc_id, 400, "Invalid offer SDP");
    co_return failure;
  }
  auto answer = co_await peer_connection->create_answer();
  if (!answer) {
    log::error(log::server, "Failed to create answer ({}): {}", pc_id, log::outside_text(answer.error()));
    auto failure = co_await fail_after_cleanup(*context, pc_id, 500, "Failed to create answer");
    co_return failure;
  }
  const auto local_applied = co_await peer_connection->set_local_description(*answer);
  if (!local_applied) {
    log::error(log::server, "Failed to set local description ({}): {}", pc_id,
               log::outside_text(local_applied.error()));
    auto failure = co_await fail_after_cleanup(*context, pc_id, 500, "Failed to set local description");
    co_return failure;
  }

  auto [gathered_tx, gathered_rx] = runtime::oneshot<runtime::Unit>();
  // The sender lives in an optional behind an async mutex, shared with the callback, so
  // signal_gathering_complete can take it out once.
  auto gathering_signal = std::make_shared<GatheringSignal>(std::move(gathered_tx));
  // Read before and after the handler goes in, so a gathering that completes
  // at any moment is signalled.
  if (peer_connection->ice_gathering_state() == rtc_adapter::IceGatheringState::Complete) {
    co_await signal_gathering_complete(gathering_signal);
  } else {
    peer_connection->on_ice_gathering_state_change(
        [signal = std::weak_ptr(gathering_signal), executor](rtc_adapter::IceGatheringState state) {
          if (state != rtc_adapter::IceGatheringState::Complete) return;
          if (auto alive = signal.lock()) {
            runtime::spawn_detached(executor, signal_gathering_complete(std::move(alive)));
          }
        });
    if (peer_connection->ice_gathering_state() == rtc_adapter::IceGatheringState::Complete) {
      co_await signal_gathering_complete(gathering_signal);
    }
  }

  auto gathering_wait = gathered_rx.receive();
  // The outer result is empty on timeout; the inner one is false when the channel closed without a
  // value.
  const auto gathered = co_await runtime::with_timeout(config.ice_gathering_timeout, std::move(gathering_wait));
  if (!gathered) {
    // On timeout the answer carries whatever candidates exist by now; has_candidate below refuses
    // it if there are none.
    log::warn(log::server, "ICE gathering timeout for {} but continuing with gathered candidates", pc_id);
  } else if (!*gathered) {
    log::warn(log::server, "ICE gathering channel closed for {}", pc_id);
    auto failure = co_await fail_after_cleanup(*context, pc_id, 500, "ICE gathering failed");
    co_return failure;
  } else {
    log::info(log::server, "ICE gathering complete for {}", pc_id);
  }

  auto local = co_await peer_connection->local_description();
  if (!local) {
    log::error(log::server, "Failed to get local description for {}", pc_id);
    auto failure = co_await fail_after_cleanup(*context, pc_id, 500, "Failed to get local description");
    co_return failure;
  }
  if (!has_candidate(local->sdp)) {
    log::warn(log::server, "No local ICE candidate for {}: no UDP port{} could be bound", pc_id,
              port_range_text(config));
    // Answered as capacity, since a lack of free ports, not the offer, is what stopped it.
    auto failure = co_await fail_after_cleanup(*context, pc_id, 503, "Server at capacity, try again later");
    co_return failure;
  }
  log::info(log::server, "Successfully created answer for {}", pc_id);
  // Only a successful answer starts this watch; it removes the entry if it has not connected
  // within connect_time_limit.
  runtime::spawn_detached(executor, remove_if_unconnected(context->connections, pc_id, connect_time_limit(config)));
  co_return OfferResponse{std::move(*local), pc_id};
}

asio::awaitable<http::Response> handle_offer(std::shared_ptr<const ServerContext> context, http::Request request) {
  auto offer = read_offer_request(request.body);
  // A body that is not JSON gives 400; JSON of the wrong shape gives 422.
  if (!offer) co_return http::Response::text(offer.error().status, std::move(offer.error().text));

  auto client_ip = client_address_text(request);
  const auto limit = context->config.overall_request_timeout;
  auto processing = process_offer(context, std::move(client_ip), std::move(*offer));
  // The limit covers all of process_offer, gathering wait included; going past it answers 408.
  auto outcome = co_await runtime::with_timeout(limit, std::move(processing));
  if (!outcome) {
    log::error(log::server, "Overall request timeout exceeded");
    co_return http::Response::text(408, "Request processing timed out");
  }
  if (!*outcome) co_return http::Response::text(outcome->error().status, std::move(outcome->error().text));
  // outcome is the timeout's optional wrapped around process_offer's expected; both layers were
  // checked above.
  co_return http::Response::json(write_offer_response((*outcome)->answer, (*outcome)->pc_id));
}

}  // namespace tessaly
