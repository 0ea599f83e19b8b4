/*
 * Test doubles for the WebRTC adapter interfaces, plus helpers that build a server context around
 * them and fill its registry. A test hands FakePeerConnection objects to a FakeEngine, which
 * make_context places in a fresh ServerContext. The code under test then asks the engine for
 * connections, and the test drives them by setting their failure fields and by calling the
 * handlers that code registered. FakeDataChannel records what is sent on it and lets a test feed
 * in messages and close it. add_entry and remove_all_keys are coroutines on the registry, so they
 * only act once awaited.
 */
#pragma once
// Stand-ins for the WebRTC adapter, so the session logic can be driven step by step.

#include "registry.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/engine.hpp"
#include "rtc/peer_connection.hpp"
#include "server_context.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace tessaly::testing {

class FakeDataChannel : public rtc_adapter::DataChannel {
 public:
  FakeDataChannel(std::string label, std::uint16_t id) : label_(std::move(label)), id_(id) {}

  const std::string& label() const override { return label_; }
  std::uint16_t id() const override { return id_; }
  bool is_open() const override { return true; }

  // With fail_sends set, the send is refused before anything is recorded, so sent() lists only the
  // sends that succeeded. Otherwise the bytes are copied into a string and their full size is
  // reported as sent.
  Result<std::size_t> send_binary(std::span<const std::byte> message) override {
    if (fail_sends) return unexpected(std::string("send refused"));
    std::lock_guard lock(mutex_);
    sent_.emplace_back(reinterpret_cast<const char*>(message.data()), message.size());
    return message.size();
  }

  // The handler runs during registration rather than later, so the open path runs synchronously
  // inside whatever code sets up the channel.
  void on_open(std::function<void()> handler) override { handler(); }
  void on_message(std::function<void(std::span<const std::byte>)> handler) override { message_ = std::move(handler); }
  void on_close(std::function<void()> handler) override { close_ = std::move(handler); }
  void on_error(std::function<void(std::string_view)> handler) override { error_ = std::move(handler); }

  // Only the message handler is checked, which is how a test tells an admitted channel from a
  // refused one.
  bool has_handlers() const { return static_cast<bool>(message_); }
  // Does nothing once the handler is gone, so a message sent after close(), or to a channel never
  // given a handler, is dropped silently.
  void receive(std::string_view message) {
    if (message_) message_(std::as_bytes(std::span(message.data(), message.size())));
  }
  // Like the real channel, a closed one lets go of its handlers.
  void close() {
    // The close handler runs before the handlers are cleared, so it still finds them set.
    if (close_) close_();
    message_ = nullptr;
    close_ = nullptr;
    error_ = nullptr;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Makes every later send_binary fail with the text "send refused".
  bool fail_sends = false;

 private:
  std::string label_;
  std::uint16_t id_;
  std::function<void(std::span<const std::byte>)> message_;
  std::function<void()> close_;
  std::function<void(std::string_view)> error_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// A peer connection whose every step succeeds unless told otherwise.
class FakePeerConnection : public rtc_adapter::PeerConnection {
 public:
  // Each text that is set makes its step fail with that text, and close() hands close_error back
  // as it stands; with all of them empty, every step succeeds.
  std::optional<std::string> remote_error, answer_error, local_error, close_error;
  // As the stack's answer reads once gathering has found a local candidate.
  std::string answer_sdp = "v=0\r\na=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n";
  // Makes set_remote_description first wait on a one-hour timer, so the step stays pending for as
  // long as a test lasts.
  bool remote_never_completes = false;
  // Complete by default, so code that checks gathering finds it done without any report.
  std::atomic<rtc_adapter::IceGatheringState> gathering{rtc_adapter::IceGatheringState::Complete};
  std::atomic<rtc_adapter::PeerConnectionState> state{rtc_adapter::PeerConnectionState::New};
  // Filled by set_local_description and returned unchanged by local_description(); empty until
  // then.
  std::optional<SessionDescription> local;
  // Counts close() calls, so a test can check how often a connection was closed.
  std::atomic<int> closes{0};

  // Public so that a test can fire a state change, a new data channel or the end of the
  // connection, as the stack would.
  std::function<void(rtc_adapter::PeerConnectionState)> state_handler;
  std::function<void(std::shared_ptr<rtc_adapter::DataChannel>)> channel_handler;
  std::function<void()> ended_handler;

  // Gathering is reported from a thread of the test's, as the stack reports it
  // from its own: the handler is set and called under a lock, and the state is
  // stored before the handler runs.
  void report_gathering(rtc_adapter::IceGatheringState reported) {
    gathering = reported;
    std::lock_guard lock(gathering_mutex_);
    if (gathering_handler_) gathering_handler_(reported);
  }
  bool has_gathering_handler() const {
    std::lock_guard lock(gathering_mutex_);
    return static_cast<bool>(gathering_handler_);
  }

  boost::asio::awaitable<Result<void>> set_remote_description(const SessionDescription&) override {
    if (remote_never_completes) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    if (remote_error) co_return unexpected(*remote_error);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override {
    if (answer_error) co_return unexpected(*answer_error);
    co_return SessionDescription{SdpType::Answer, answer_sdp};
  }
  boost::asio::awaitable<Result<void>> set_local_description(const SessionDescription& description) override {
    if (local_error) co_return unexpected(*local_error);
    local = description;
    co_return Result<void>();
  }
  rtc_adapter::IceGatheringState ice_gathering_state() const override { return gathering; }
  boost::asio::awaitable<std::optional<SessionDescription>> local_description() const override { co_return local; }
  rtc_adapter::PeerConnectionState connection_state() const override { return state; }

  void on_connection_state_change(std::function<void(rtc_adapter::PeerConnectionState)> h) override {
    state_handler = std::move(h);
  }
  void on_ice_gathering_state_change(std::function<void(rtc_adapter::IceGatheringState)> h) override {
    std::lock_guard lock(gathering_mutex_);
    gathering_handler_ = std::move(h);
  }
  void on_data_channel(std::function<void(std::shared_ptr<rtc_adapter::DataChannel>)> h) override {
    channel_handler = std::move(h);
  }
  void on_ended(std::function<void()> h) override { ended_handler = std::move(h); }

  // Counts the call even when close_error is set.
  boost::asio::awaitable<std::optional<std::string>> close() override {
    ++closes;
    co_return close_error;
  }

 private:
  // Guards only the gathering handler, the one handler that is set on one thread and called from
  // another.
  mutable std::mutex gathering_mutex_;
  std::function<void(rtc_adapter::IceGatheringState)> gathering_handler_;
};

// Hands out the connections it is given, in order, keeping none of them (their
// handlers hold the context that holds this engine); fails when it has none left.
class FakeEngine : public rtc_adapter::RtcApi {
 public:
  explicit FakeEngine(std::vector<std::shared_ptr<FakePeerConnection>> connections)
      : connections_(std::move(connections)) {}

  boost::asio::awaitable<Result<std::shared_ptr<rtc_adapter::PeerConnection>>> create_peer_connection(
      std::vector<rtc_adapter::IceServer> ice_servers) const override {
    co_return take(std::move(ice_servers));
  }

  std::vector<rtc_adapter::IceServer> last_ice_servers() const {
    std::lock_guard lock(mutex_);
    return last_ice_servers_;
  }

 private:
  // Records the ICE servers before checking what is left, so last_ice_servers also shows the
  // servers of a request that failed. Each connection is moved out of the list, leaving a null
  // slot, so the engine keeps no reference. With three connections given, the fourth request fails
  // with "no more connections".
  Result<std::shared_ptr<rtc_adapter::PeerConnection>> take(std::vector<rtc_adapter::IceServer> ice_servers) const {
    std::lock_guard lock(mutex_);
    last_ice_servers_ = std::move(ice_servers);
    if (next_ >= connections_.size()) return unexpected(std::string("no more connections"));
    return std::shared_ptr<rtc_adapter::PeerConnection>(std::move(connections_[next_++]));
  }

  // Mutable because create_peer_connection is const, yet it must advance next_ and record the
  // servers.
  mutable std::vector<std::shared_ptr<FakePeerConnection>> connections_;
  mutable std::mutex mutex_;
  mutable std::size_t next_ = 0;
  mutable std::vector<rtc_adapter::IceServer> last_ice_servers_;
};

// The built-in defaults of every setting, STUN on loopback.
inline ServerConfig default_config() {
  // The values are positional, so they follow ServerConfig's own member order; if that order
  // changes, this list must change with it.
  return ServerConfig{"8080",
                      "3478",
                      "stun:127.0.0.1:3478",
                      true,
                      std::nullopt,
                      std::chrono::seconds(2),
                      std::chrono::seconds(30),
                      std::chrono::seconds(5),
                      std::chrono::seconds(120),
                      500,
                      10,
                      std::nullopt,
                      PlatformMode::SelfHosted};
}

inline std::shared_ptr<ServerContext> make_context(ServerConfig config, std::shared_ptr<FakeEngine> engine) {
  // The start time is the moment of the call, and the registry starts empty.
  return std::make_shared<ServerContext>(ServerContext{std::move(config), std::chrono::system_clock::now(),
                                                       std::make_shared<ConnectionRegistry>(), std::move(engine)});
}

// With no connections given, every create_peer_connection request fails.
inline std::shared_ptr<ServerContext> make_context(ServerConfig config,
                                                   std::vector<std::shared_ptr<FakePeerConnection>> connections = {}) {
  return make_context(std::move(config), std::make_shared<FakeEngine>(std::move(connections)));
}

// An entry as an offer leaves it: reserved at `created_at`, whatever the
// limits, and with its peer connection when one is given.
inline boost::asio::awaitable<void> add_entry(ConnectionRegistry& registry, std::string pc_id, std::string client_ip,
                                              std::chrono::system_clock::time_point created_at = {},
                                              std::shared_ptr<rtc_adapter::PeerConnection> peer_connection = nullptr) {
  // The policy never refuses, so the entry is reserved however full the registry is; created_at
  // defaults to the clock's epoch.
  co_await registry.reserve(pc_id, std::move(client_ip), created_at,
                            [](const ConnectionRegistry::Occupancy&) -> std::optional<ConnectionRegistry::Refusal> {
                              return std::nullopt;
                            });
  // Without a peer connection, the entry is left reserved and nothing is stored.
  if (peer_connection) co_await registry.store(pc_id, std::move(peer_connection));
}

// The keys of the entries left, which this removes.
inline boost::asio::awaitable<std::vector<std::string>> remove_all_keys(ConnectionRegistry& registry) {
  std::vector<std::string> keys;
  // The keys come in the order in which remove_all hands the entries back.
  for (auto& [pc_id, entry] : co_await registry.remove_all()) keys.push_back(std::move(pc_id));
  co_return keys;
}

}  // namespace tessaly::testing
