/*
 * Builds the callbacks a test peer connection is given. The state handler and the end handler each
 * hand removal to a detached coroutine, because the registry calls must be awaited; only the end
 * handler's path also closes the connection. The data-channel handler admits channels up to a
 * limit. Each admitted channel gets its own ChannelTally, shared with its message handler, which
 * answers probes with the channel's running count and echoes everything else. Send failures go
 * through that tally's SendFailureLog throttles.
 */
#include "channels.hpp"

#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "probe.hpp"
#include "runtime/task.hpp"

namespace tessaly {
namespace {

using rtc_adapter::PeerConnectionState;

void register_channel_handlers(const std::shared_ptr<rtc_adapter::DataChannel>& channel, std::string label,
                               std::uint16_t id, std::shared_ptr<ChannelTally> tally) {
  // The handler's handle keeps the channel alive; the channel lets go of its
  // handlers once it has closed.
  channel->on_message(
      [channel, tally](std::span<const std::byte> message) { handle_channel_message(message, *channel, *tally); });
  // The label and id are moved into the open handler only for its log line.
  channel->on_open([label = std::move(label), id] { log::info(log::server, "DataChannel '{}'-'{}' open", label, id); });
}

// The close makes the stack report the closed state, whose handling logs the removal.
boost::asio::awaitable<void> remove_ended_connection(std::string pc_id, std::shared_ptr<ConnectionRegistry> registry) {
  co_await registry->remove_and_close(pc_id, Closing::Awaited);
}

// The first failure of a channel in full, later ones at most once a second
// with the number left out since the line before.
void log_failed_send(SendFailureLog& failures, fmt::format_string<std::string> line, const std::string& error) {
  // Nothing means this failure is suppressed; otherwise the value is how many were left out since
  // the last logged line, and 0 for a first failure.
  const auto left_out = failures.note();
  if (!left_out) return;
  // With 3 failures left out since the last line, the logged text is the error followed by " (3
  // more)".
  std::string text = *left_out == 0 ? error : fmt::format("{} ({} more)", error, *left_out);
  log::error(log::server, line, std::move(text));
}

}  // namespace

std::function<void(PeerConnectionState)> on_peer_state_change(std::string pc_id,
                                                              std::shared_ptr<const ServerContext> context,
                                                              runtime::Executor executor) {
  return [pc_id = std::move(pc_id), context = std::move(context),
          executor = std::move(executor)](PeerConnectionState state) {
    log::info(log::server, "Peer Connection State ({}): {}", pc_id, rtc_adapter::state_name(state));
    // Only Failed and Closed lead to removal; every other state, Disconnected included, leaves the
    // entry in place.
    if (state == PeerConnectionState::Failed || state == PeerConnectionState::Closed) {
      // pc_id and context are copied into the coroutine, so they outlive this callback.
      runtime::spawn_detached(executor, remove_closed_connection(pc_id, context));
    }
  };
}

boost::asio::awaitable<void> remove_closed_connection(std::string pc_id, std::shared_ptr<const ServerContext> context) {
  // The connection is not closed again; what the entry held goes once the lock is released.
  co_await context->connections->remove(pc_id);
  log::info(log::server, "Cleaned up PeerConnection: {}", pc_id);
}

std::function<void()> on_peer_ended(std::string pc_id, std::shared_ptr<ConnectionRegistry> registry,
                                    runtime::Executor executor) {
  return [pc_id = std::move(pc_id), registry = std::move(registry), executor = std::move(executor)] {
    // Same detached pattern as the state handler, but this path uses remove_and_close, so the
    // connection is also closed.
    runtime::spawn_detached(executor, remove_ended_connection(pc_id, registry));
  };
}

std::function<void(std::shared_ptr<rtc_adapter::DataChannel>)> on_data_channel(ChannelCount data_channel_count) {
  return [data_channel_count = std::move(data_channel_count)](std::shared_ptr<rtc_adapter::DataChannel> channel) {
    // The client chose it: any bytes, up to 64 KiB.
    auto label = log::outside_text(channel->label());
    const auto id = channel->id();
    // fetch_add returns the old value, so count includes this channel: with 10 already admitted it
    // is 11, and the channel is refused.
    const auto count = data_channel_count->fetch_add(1) + 1;
    if (count > kMaxDataChannels) {
      log::error(log::server, "Data channel limit exceeded: {} > {}", count, kMaxDataChannels);
      // The refused channel gets no close handler, so this undo is the only thing that frees the
      // slot it took.
      data_channel_count->fetch_sub(1);
      return;
    }
    log::info(log::server, "New DataChannel: {} {} (total: {})", label, id, count);
    // An admitted channel frees its slot only when it closes, matching the increment above.
    channel->on_close([data_channel_count] { data_channel_count->fetch_sub(1); });
    channel->on_error(
        [](std::string_view error) { log::warn(log::server, "DataChannel error: {}", log::outside_text(error)); });
    // A new tally per channel keeps the probe count and the failure throttling separate for each
    // channel.
    register_channel_handlers(channel, std::move(label), id, std::make_shared<ChannelTally>());
  };
}

void handle_channel_message(std::span<const std::byte> message, rtc_adapter::DataChannel& channel,
                            ChannelTally& tally) {
  // A message of exactly kMaxMessageBytes is still handled; only larger ones are dropped.
  if (message.size() > kMaxMessageBytes) {
    log::warn(log::server, "Message too large: {} bytes, dropping", message.size());
    return;
  }
  auto probe = read_probe({reinterpret_cast<const char*>(message.data()), message.size()});
  // Anything read_probe rejects is echoed back unchanged, whatever bytes it holds.
  if (!probe) {
    if (auto sent = channel.send_binary(message); !sent) {
      log_failed_send(tally.echo_failures, "Failed to echo raw data: {}", log::outside_text(sent.error()));
    }
    return;
  }
  // Counts probes only, starting at 1; echoed and dropped messages do not advance it.
  probe->s_rx = tally.received_count.fetch_add(1) + 1;
  std::string reply;
  // Space for a typical reply up front; a longer one simply grows the string.
  reply.reserve(128);
  write_probe_reply(*probe, reply);
  if (auto sent = channel.send_binary(std::as_bytes(std::span(reply))); !sent) {
    log_failed_send(tally.reply_failures, "Failed to send JSON response: {}", log::outside_text(sent.error()));
  }
}

}  // namespace tessaly
