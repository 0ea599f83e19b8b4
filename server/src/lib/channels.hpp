#pragma once
// What follows a test connection once its offer is answered: its state
// changes, the data channels its peer opens, and the probes on them.

#include "registry.hpp"
#include "rtc/data_channel.hpp"
#include "runtime/executor.hpp"
#include "send_failure_log.hpp"
#include "server_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tessaly {

// Open channels of one connection beyond this many get no handlers.
inline constexpr std::size_t kMaxDataChannels = 10;
// Longer messages are dropped unanswered, before any parsing.
inline constexpr std::size_t kMaxMessageBytes = 65536;

// What an admitted channel keeps from one message to the next.
struct ChannelTally {
  explicit ChannelTally(SendFailureLog::Now now = SendFailureLog::Clock::now)
      : reply_failures(now), echo_failures(now) {}

  std::atomic<std::uint64_t> received_count{0};
  SendFailureLog reply_failures;
  SendFailureLog echo_failures;
};

// Logs each state; a failed or closed connection loses its registry entry.
std::function<void(rtc_adapter::PeerConnectionState)> on_peer_state_change(std::string pc_id,
                                                                           std::shared_ptr<const ServerContext> context,
                                                                           runtime::Executor executor);

boost::asio::awaitable<void> remove_closed_connection(std::string pc_id, std::shared_ptr<const ServerContext> context);

// The peer has ended the connection (rtc_adapter::PeerConnection::on_ended):
// its place is freed and the connection closed at once, not once consent
// checks have failed seconds later.
std::function<void()> on_peer_ended(std::string pc_id, std::shared_ptr<ConnectionRegistry> registry,
                                    runtime::Executor executor);

// Admits up to kMaxDataChannels open channels and gives each its handlers.
std::function<void(std::shared_ptr<rtc_adapter::DataChannel>)> on_data_channel(ChannelCount data_channel_count);

// Answers a probe with its fields and the channel's running count, and echoes
// anything else unchanged, always as a binary message.
void handle_channel_message(std::span<const std::byte> message, rtc_adapter::DataChannel& channel, ChannelTally& tally);

}  // namespace tessaly
