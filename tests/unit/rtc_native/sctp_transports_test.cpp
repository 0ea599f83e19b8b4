#include "rtc/native/sctp_transports.hpp"

#include <net/dcsctp/public/dcsctp_socket.h>
#include <net/dcsctp/public/timeout.h>
#include <rtc_base/logging.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace tessaly::rtc_adapter::native {
namespace {

// One SCTP association between two of the stack's sockets on a clock of the
// test's own: a test page that probes every 15.625 ms and a server that
// answers each probe, neither message ever retransmitted.

std::int64_t now_ms = 0;

class Endpoint;

class StepTimeout final : public dcsctp::Timeout {
 public:
  explicit StepTimeout(Endpoint& owner) : owner_(owner), key_(next_key_++) {}
  ~StepTimeout() override { Stop(); }
  void Start(dcsctp::DurationMs duration, dcsctp::TimeoutID id) override;
  void Stop() override;

 private:
  Endpoint& owner_;
  const std::uint64_t key_;
  static inline std::uint64_t next_key_ = 1;
};

class Endpoint final : public dcsctp::DcSctpSocketCallbacks {
 public:
  Endpoint(bool answers, dcsctp::DcSctpSocketFactory& factory) : answers_(answers) {
    dcsctp::DcSctpOptions options;
    options.max_message_size = 256 * 1024;
    socket_ = factory.Create(answers ? "server" : "page", *this, nullptr, options);
  }

  void link(Endpoint& peer) { peer_ = &peer; }
  // Every packet of more than `min_bytes` that leaves is lost with `share`.
  void lose(double share, std::size_t min_bytes) {
    loss_share_ = share;
    loss_min_bytes_ = min_bytes;
  }
  // When each message arrived, by its number.
  const std::map<std::uint64_t, std::int64_t>& arrivals() const { return arrivals_; }
  dcsctp::DcSctpSocketInterface& socket() { return *socket_; }
  const std::set<std::uint64_t>& received() const { return received_; }
  std::size_t waiting() const { return inbox_.size(); }

  void send(std::uint64_t seq, std::size_t size) {
    std::vector<std::uint8_t> payload(size, 0);
    std::memcpy(payload.data(), &seq, sizeof seq);
    dcsctp::SendOptions options;
    options.unordered = dcsctp::IsUnordered(true);
    options.max_retransmissions = 0;
    socket_->Send(dcsctp::DcSctpMessage(dcsctp::StreamID(1), dcsctp::PPID(53), std::move(payload)), options);
  }

  // What a thread that gets the CPU back does: the timers that are due, then
  // up to `packets` of what its socket queued meanwhile.
  void run(std::size_t packets) {
    for (auto due = next_due(); due != timers_.end(); due = next_due()) {
      const auto id = due->second.second;
      timers_.erase(due);
      socket_->HandleTimeout(id);
    }
    for (; packets > 0 && !inbox_.empty(); --packets) {
      const auto packet = std::move(inbox_.front());
      inbox_.pop_front();
      socket_->ReceivePacket(packet);
    }
  }

  void start_timer(std::uint64_t key, dcsctp::DurationMs duration, dcsctp::TimeoutID id) {
    timers_[key] = {now_ms + *duration, id};
  }
  void stop_timer(std::uint64_t key) { timers_.erase(key); }

  dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const std::uint8_t> data) override {
    if (data.size() > loss_min_bytes_ && std::bernoulli_distribution(loss_share_)(random_)) {
      return dcsctp::SendPacketStatus::kSuccess;
    }
    peer_->inbox_.emplace_back(data.begin(), data.end());
    return dcsctp::SendPacketStatus::kSuccess;
  }
  std::unique_ptr<dcsctp::Timeout> CreateTimeout(webrtc::TaskQueueBase::DelayPrecision) override {
    return std::make_unique<StepTimeout>(*this);
  }
  dcsctp::TimeMs TimeMillis() override { return dcsctp::TimeMs(now_ms); }
  std::uint32_t GetRandomInt(std::uint32_t low, std::uint32_t high) override { return low + (high - low) / 2; }
  void OnMessageReceived(dcsctp::DcSctpMessage message) override {
    std::uint64_t seq = 0;
    std::memcpy(&seq, message.payload().data(), sizeof seq);
    received_.insert(seq);
    arrivals_.emplace(seq, now_ms);
    if (answers_) send(seq, kAnswerBytes);
  }
  void OnError(dcsctp::ErrorKind, absl::string_view) override {}
  void OnAborted(dcsctp::ErrorKind, absl::string_view) override {}
  void OnConnected() override {}
  void OnClosed() override {}
  void OnConnectionRestarted() override {}
  void OnStreamsResetFailed(rtc::ArrayView<const dcsctp::StreamID>, absl::string_view) override {}
  void OnStreamsResetPerformed(rtc::ArrayView<const dcsctp::StreamID>) override {}
  void OnIncomingStreamsReset(rtc::ArrayView<const dcsctp::StreamID>) override {}

  static constexpr std::size_t kProbeBytes = 100;
  static constexpr std::size_t kAnswerBytes = 120;

 private:
  std::map<std::uint64_t, std::pair<std::int64_t, dcsctp::TimeoutID>>::iterator next_due() {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first <= now_ms && (due == timers_.end() || it->second.first < due->second.first)) due = it;
    }
    return due;
  }

  const bool answers_;
  Endpoint* peer_ = nullptr;
  std::deque<std::vector<std::uint8_t>> inbox_;
  std::map<std::uint64_t, std::pair<std::int64_t, dcsctp::TimeoutID>> timers_;
  std::set<std::uint64_t> received_;
  std::map<std::uint64_t, std::int64_t> arrivals_;
  double loss_share_ = 0;
  std::size_t loss_min_bytes_ = 0;
  std::mt19937 random_{7};
  // Last, so that it goes first: its timers take themselves off `timers_`.
  std::unique_ptr<dcsctp::DcSctpSocketInterface> socket_;
};

void StepTimeout::Start(dcsctp::DurationMs duration, dcsctp::TimeoutID id) { owner_.start_timer(key_, duration, id); }
void StepTimeout::Stop() { owner_.stop_timer(key_); }

struct Stall {
  int starts_at_ms;
  // While it lasts, the server runs once a second for a few packets, as a
  // thread does beside a program of real-time priority.
  std::size_t packets_per_second;
  // After it, the server reads one packet every this many milliseconds until
  // its backlog is gone, as a server does that shares its CPUs.
  int drain_ms_per_packet;
};

struct Outcome {
  std::size_t probes_lost = 0;
  std::size_t answers_lost = 0;
};

// The page's socket dials the server's over a link of their own.
void connect(Endpoint& page, Endpoint& server) {
  page.link(server);
  server.link(page);
  page.socket().Connect();
}

constexpr int kStallMs = 2000;
constexpr int kRunMs = 20000;
// The page stops probing this long before the end, so every answer has come.
constexpr int kQuietEndMs = 3000;

Outcome probe_through(const Stall& stall, dcsctp::DcSctpSocketFactory& server_sockets) {
  now_ms = 0;
  dcsctp::DcSctpSocketFactory browser_sockets;
  Endpoint page(false, browser_sockets);
  Endpoint server(true, server_sockets);
  connect(page, server);
  std::uint64_t sent = 0;
  for (; now_ms < kRunMs; ++now_ms) {
    if (now_ms >= 1000 && now_ms < kRunMs - kQuietEndMs && (now_ms * 1000) % 15625 < 1000) {
      page.send(sent++, Endpoint::kProbeBytes);
    }
    page.run(SIZE_MAX);
    const int into_stall = static_cast<int>(now_ms) - stall.starts_at_ms;
    if (into_stall >= 0 && into_stall < kStallMs) {
      if (into_stall % 1000 == 950) server.run(stall.packets_per_second);
    } else if (into_stall >= kStallMs && server.waiting() > 1) {
      if (now_ms % stall.drain_ms_per_packet == 0) server.run(1);
    } else {
      server.run(SIZE_MAX);
    }
  }
  Outcome outcome;
  outcome.probes_lost = sent - server.received().size();
  for (const auto seq : server.received()) outcome.answers_lost += page.received().count(seq) == 0;
  return outcome;
}

// A page that probes every 20 ms for 20 s over a link that loses 5 % of its
// probes and `down` of the server's answers (packets larger than a bare
// acknowledgement), with the server's thread kept from its timers and packets
// for `busy_ms` in every 100 ms. Returns how many answers reached the page
// only after it stopped waiting: 3 s after its last probe, once no answer has
// come for a second. It counts them lost.
std::size_t answers_held_back(double down, int busy_ms, dcsctp::DcSctpSocketFactory& server_sockets) {
  now_ms = 0;
  dcsctp::DcSctpSocketFactory browser_sockets;
  Endpoint page(false, browser_sockets);
  Endpoint server(true, server_sockets);
  connect(page, server);
  for (; now_ms < 1000; ++now_ms) {
    page.run(SIZE_MAX);
    server.run(SIZE_MAX);
  }
  constexpr std::size_t kBareAckBytes = 64;
  page.lose(0.05, kBareAckBytes);
  server.lose(down, kBareAckBytes);
  constexpr int kProbingMs = 20000;
  std::uint64_t sent = 0;
  for (; now_ms < 1000 + kProbingMs + 60000; ++now_ms) {
    if (now_ms < 1000 + kProbingMs && now_ms % 20 == 0) page.send(sent++, Endpoint::kProbeBytes);
    page.run(SIZE_MAX);
    if (busy_ms == 0 || now_ms % 100 >= busy_ms) server.run(SIZE_MAX);
  }
  std::vector<std::int64_t> times;
  for (const auto& [seq, at] : page.arrivals()) times.push_back(at);
  std::sort(times.begin(), times.end());
  std::int64_t end = 1000 + kProbingMs - 20 + 3000;
  for (const auto at : times) {
    if (at <= end - 1000) continue;
    if (at > end) break;
    end = at + 1000;
  }
  std::size_t held = 0;
  for (const auto at : times) held += at > end;
  return held;
}

const std::vector<Stall>& stalls() {
  static const std::vector<Stall> table = [] {
    std::vector<Stall> rows;
    for (const int phase : {0, 3, 7, 11}) {
      for (const std::size_t packets : {0, 3, 20}) {
        for (const int drain : {5, 10, 15}) rows.push_back({10000 + phase, packets, drain});
      }
    }
    return rows;
  }();
  return table;
}

class SctpTransportsTest : public ::testing::Test {
 protected:
  // The stack's own lines about its timers would fill the output.
  void SetUp() override { rtc::LogMessage::LogToDebug(rtc::LS_NONE); }
};

TEST_F(SctpTransportsTest, NoAnswerIsLostOnTheWayBackAfterAStallWhenTheServerKeepsMessagesWhole) {
  WholeMessageSocketFactory ours;
  dcsctp::DcSctpSocketFactory stacks_own;
  std::size_t lost_with_the_stacks_settings = 0;
  for (const auto& stall : stalls()) {
    SCOPED_TRACE(testing::Message() << "stall at " << stall.starts_at_ms << " ms, " << stall.packets_per_second
                                    << " packets a second during it, one every " << stall.drain_ms_per_packet
                                    << " ms after it");
    EXPECT_EQ(probe_through(stall, ours).answers_lost, 0U);
    lost_with_the_stacks_settings += probe_through(stall, stacks_own).answers_lost;
  }
  // The same stalls cost the stack's own settings answers: what the table
  // shows is the fault itself.
  EXPECT_GT(lost_with_the_stacks_settings, 0U);
}

// Our sockets with the stack's floor of the congestion window, for the fault.
class StacksWindowFloor final : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view log_prefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> packet_observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    return DcSctpSocketFactory::Create(log_prefix, callbacks, std::move(packet_observer), ours_options(options));
  }

 private:
  static dcsctp::DcSctpOptions ours_options(dcsctp::DcSctpOptions options) {
    options.avoid_fragmentation_cwnd_mtus = 0;
    options.cwnd_mtus_min = dcsctp::DcSctpOptions().cwnd_mtus_min;
    return options;
  }
};

TEST_F(SctpTransportsTest, NoAnswerIsHeldPastThePagesWaitOnALossyWayBackWithABusyServer) {
  WholeMessageSocketFactory ours;
  StacksWindowFloor stacks_floor;
  std::size_t held_with_the_stacks_floor = 0;
  for (const double down : {0.1, 0.25, 0.4, 0.5, 0.6}) {
    for (const int busy_ms : {0, 20, 40, 50, 60, 70, 80, 90}) {
      SCOPED_TRACE(testing::Message() << down * 100 << " % of the answers lost, the server " << busy_ms
                                      << " ms late in every 100 ms");
      EXPECT_EQ(answers_held_back(down, busy_ms, ours), 0U);
      held_with_the_stacks_floor += answers_held_back(down, busy_ms, stacks_floor);
    }
  }
  // The same links hold answers back with the stack's floor of the window.
  EXPECT_GT(held_with_the_stacks_floor, 0U);
}

}  // namespace
}  // namespace tessaly::rtc_adapter::native
