// One real test connection on loopback: an aiortc peer offers the channel
// "udp-test", our native peer connection answers and echoes every message.

#include "log_capture.hpp"
#include "rtc/native/log_bridge.hpp"
#include "rtc/native_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessaly::rtc_adapter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// From the source tree: __FILE__ may be relative to a build directory that the
// tests do not run in.
const auto kPeerScript = std::filesystem::path(TESSALY_SOURCE_DIR) / "tests/integration/rtc/aiortc_peer.py";
// The peer sends this many messages and expects each back.
constexpr std::size_t kMessages = 23;
constexpr auto kTestLimit = 60s;
// Far longer than any read from memory takes, short of the test's own limit.
constexpr auto kHoldLimit = 10s;
// Wide, so that other tests on this machine hardly ever hold all of it.
constexpr PortRange kPortRange{47000, 47999};

// The port of each candidate line.
std::vector<int> candidate_ports(const std::string& sdp) {
  std::vector<int> ports;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address;
    int port = 0;
    fields >> foundation >> component >> transport >> priority >> address >> port;
    ports.push_back(port);
  }
  return ports;
}

// The aiortc script as a child process, killed if the test ends before it does.
class PeerProcess {
 public:
  explicit PeerProcess(asio::io_context& io) : to_child_(io), from_child_(io) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string python = "/usr/bin/python3", script = kPeerScript.string();
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn");
    to_child_.assign(in[1]);
    from_child_.assign(out[0]);
  }

  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  asio::awaitable<std::string> read_line() {
    const auto n =
        co_await asio::async_read_until(from_child_, asio::dynamic_buffer(buffer_), '\n', asio::use_awaitable);
    auto line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    co_return line;
  }

  asio::awaitable<void> write_line(std::string line) {
    line += '\n';
    co_await asio::async_write(to_child_, asio::buffer(line), asio::use_awaitable);
  }

  // Ends its input, waits for its output to end and answers its exit status.
  asio::awaitable<int> finish() {
    to_child_.close();
    boost::system::error_code eof;
    co_await asio::async_read(from_child_, asio::dynamic_buffer(buffer_),
                              asio::redirect_error(asio::use_awaitable, eof));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  asio::posix::stream_descriptor to_child_;
  asio::posix::stream_descriptor from_child_;
  std::string buffer_;
};

// What the stack's handlers reported, kept on the test's thread.
struct Observed {
  std::vector<PeerConnectionState> states;
  bool gathering_complete = false;
  std::shared_ptr<DataChannel> channel;
  bool channel_open = false;
  std::size_t echoed = 0;
  bool ended = false;
};

class Observation {
 public:
  explicit Observation(asio::io_context& io) : io_(io), wake_(io, asio::steady_timer::time_point::max()) {}

  // From any thread.
  void report(std::function<void(Observed&)> change) {
    asio::post(io_, [this, change = std::move(change)] {
      change(observed_);
      wake_.cancel();
    });
  }

  asio::awaitable<void> until(std::function<bool(const Observed&)> done) {
    while (!done(observed_)) {
      boost::system::error_code ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  Observed& observed() { return observed_; }

 private:
  asio::io_context& io_;
  asio::steady_timer wake_;
  Observed observed_;
};

struct Outcome {
  bool peer_closes_first = false;  // asked for; the rest is what came of it
  bool finished = false;
  std::string answer_sdp;
  std::string peer_report;
  std::optional<std::string> close_error;
  std::string channel_label;
  std::vector<PeerConnectionState> states_at_close;
  std::vector<PeerConnectionState> states_at_end;
  std::size_t echoed = 0;
  int peer_exit = -1;
  // The states seen once the peer's end was reported, when it closed first.
  std::vector<PeerConnectionState> states_when_ended;
};

// Outside the coroutine: g++ 12 cannot build braced string literals inside one.
std::string answer_line(const std::string& sdp) { return nlohmann::json{{"type", "answer"}, {"sdp", sdp}}.dump(); }

std::shared_ptr<RtcApi> loopback_engine() {
  return make_native_engine(EngineOptions{
      .nat_1to1_address = std::nullopt,
      .candidate_address_filter = [](std::string_view ip) { return ip == "127.0.0.1"; },
      .port_range = kPortRange,
      .gather_loopback = true,
  });
}

// Applies the peer's offer and our answer, which starts our gathering.
asio::awaitable<bool> answer_peer_offer(PeerConnection& pc, PeerProcess& peer) {
  // One step at a time: g++ 12 mishandles temporaries that live across a co_await.
  const auto offer_line = co_await peer.read_line();
  const SessionDescription offer{SdpType::Offer, nlohmann::json::parse(offer_line).at("sdp").get<std::string>()};
  auto applied = co_await pc.set_remote_description(offer);
  EXPECT_TRUE(applied.has_value()) << applied.error();
  auto answer = co_await pc.create_answer();
  EXPECT_TRUE(answer.has_value()) << answer.error();
  if (!applied || !answer) co_return false;
  EXPECT_EQ(answer->type, SdpType::Answer);
  applied = co_await pc.set_local_description(*answer);
  EXPECT_TRUE(applied.has_value()) << applied.error();
  co_return applied.has_value();
}

// The peer closes its connection and exits; the states seen once its end is reported.
asio::awaitable<void> peer_closes(PeerProcess& peer, Observation& observation, Outcome& outcome) {
  outcome.peer_exit = co_await peer.finish();
  co_await observation.until([](const Observed& o) { return o.ended; });
  outcome.states_when_ended = observation.observed().states;
}

// g++ 12 warns wrongly of a mismatched delete for this coroutine's frame,
// depending on nothing but the length of its body.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_connection(asio::io_context& io, Outcome& outcome) {
  auto engine = loopback_engine();
  auto created = co_await engine->create_peer_connection({});
  EXPECT_TRUE(created.has_value()) << created.error();
  if (!created) co_return;
  auto pc = *created;

  Observation observation(io);
  pc->on_connection_state_change(
      [&](PeerConnectionState state) { observation.report([state](Observed& o) { o.states.push_back(state); }); });
  pc->on_ice_gathering_state_change([&](IceGatheringState state) {
    if (state == IceGatheringState::Complete) observation.report([](Observed& o) { o.gathering_complete = true; });
  });
  pc->on_ended([&] { observation.report([](Observed& o) { o.ended = true; }); });
  pc->on_data_channel([&](std::shared_ptr<DataChannel> channel) {
    DataChannel* echo_on = channel.get();
    channel->on_message([&, echo_on](std::span<const std::byte> message) {
      if (echo_on->send_binary(message)) observation.report([](Observed& o) { ++o.echoed; });
    });
    channel->on_open([&] { observation.report([](Observed& o) { o.channel_open = true; }); });
    observation.report([channel](Observed& o) { o.channel = channel; });
  });

  PeerProcess peer(io);
  if (!co_await answer_peer_offer(*pc, peer)) co_return;

  if (pc->ice_gathering_state() != IceGatheringState::Complete) {
    co_await observation.until([](const Observed& o) { return o.gathering_complete; });
  }
  const auto local = co_await pc->local_description();
  EXPECT_TRUE(local.has_value());
  if (!local) co_return;
  outcome.answer_sdp = local->sdp;
  co_await peer.write_line(answer_line(local->sdp));

  co_await observation.until([](const Observed& o) {
    return o.channel_open && std::count(o.states.begin(), o.states.end(), PeerConnectionState::Connected) > 0;
  });
  outcome.channel_label = observation.observed().channel->label();
  outcome.peer_report = co_await peer.read_line();
  co_await observation.until([](const Observed& o) { return o.echoed == kMessages; });
  outcome.echoed = observation.observed().echoed;

  if (outcome.peer_closes_first) co_await peer_closes(peer, observation, outcome);
  outcome.close_error = co_await pc->close();
  outcome.states_at_close = observation.observed().states;
  if (!outcome.peer_closes_first) outcome.peer_exit = co_await peer.finish();
  // Whatever the stack had posted to us before the close is in by now.
  co_await asio::post(io, asio::use_awaitable);
  outcome.states_at_end = observation.observed().states;
  observation.observed().channel.reset();
  outcome.finished = true;
}
#pragma GCC diagnostic pop

// Runs the coroutine that `start` makes on a loop of its own, for at most kTestLimit.
template <class Start>
void run_within_limit(Start start) {
  asio::io_context io;
  asio::co_spawn(io, start(io), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(kTestLimit);
}

TEST(RtcLoopback, AnswersAnAiortcOfferAndEchoesOverTheChannel) {
  testing::LogCapture capture;
  Outcome outcome;
  run_within_limit([&](asio::io_context& io) { return run_connection(io, outcome); });
  ASSERT_TRUE(outcome.finished) << "the connection did not finish within the time limit";

  EXPECT_NE(outcome.answer_sdp.find(" 127.0.0.1 "), std::string::npos);
  const auto ports = candidate_ports(outcome.answer_sdp);
  EXPECT_FALSE(ports.empty());
  for (const int port : ports) {
    EXPECT_GE(port, kPortRange.min);
    EXPECT_LE(port, kPortRange.max);
  }
  EXPECT_EQ(outcome.channel_label, "udp-test");
  EXPECT_EQ(outcome.peer_report, "echoed " + std::to_string(kMessages));
  EXPECT_EQ(outcome.echoed, kMessages);
  EXPECT_EQ(outcome.close_error, std::nullopt);
  EXPECT_EQ(outcome.peer_exit, 0);
  EXPECT_EQ(outcome.states_at_end, outcome.states_at_close) << "a state handler ran after close() had completed";

  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(std::string(" ") + std::string(native::stack_log.name) + ": ") != std::string::npos;
  })) << "no record of the stack reached our log";
}

// A peer that closes its connection closes DTLS: its end is reported at
// once, seconds before ICE would find the connection silent.
TEST(RtcLoopback, APeerThatClosesItsConnectionIsReportedAsEndedAtOnce) {
  testing::LogCapture capture;
  Outcome outcome;
  outcome.peer_closes_first = true;
  run_within_limit([&](asio::io_context& io) { return run_connection(io, outcome); });
  ASSERT_TRUE(outcome.finished) << "the peer's end was not reported within the time limit";
  EXPECT_EQ(outcome.peer_exit, 0);
  ASSERT_FALSE(outcome.states_when_ended.empty());
  EXPECT_EQ(outcome.states_when_ended.back(), PeerConnectionState::Connected) << "nothing had failed yet";
  EXPECT_EQ(outcome.close_error, std::nullopt);
}

// What the test's own loop got while a handler of the stack held the
// signaling thread.
struct HeldReads {
  bool handler_ran = false;
  bool released_by_the_loop = false;
  PeerConnectionState state = PeerConnectionState::Unspecified;
  IceGatheringState gathering = IceGatheringState::New;
  std::optional<bool> described;
  std::optional<bool> created;
  IceGatheringState gathering_when_complete = IceGatheringState::New;
  PeerConnectionState state_after_close = PeerConnectionState::Unspecified;
  bool finished = false;
};

struct Hold {
  Hold(asio::io_context& io, HeldReads& reads, std::shared_ptr<PeerConnection> pc)
      : io(io), observation(io), reads(reads), pc(std::move(pc)) {}

  asio::io_context& io;
  Observation observation;
  HeldReads& reads;
  std::shared_ptr<PeerConnection> pc;
  std::promise<void> release;
};

asio::awaitable<void> describe(std::shared_ptr<Hold> hold) {
  const auto local = co_await hold->pc->local_description();
  hold->reads.described = local.has_value();
  hold->observation.report([](Observed&) {});
}

// The engine is made while the thread is held, and its first connection goes
// to the first thread set, as the held connection did.
asio::awaitable<void> create_on_a_new_engine(std::shared_ptr<Hold> hold) {
  const auto engine = loopback_engine();
  auto created = co_await engine->create_peer_connection({});
  hold->reads.created = created.has_value();
  if (created) co_await (*created)->close();
  hold->observation.report([](Observed&) {});
}

// Runs on the test's single-threaded loop while the signaling thread is held.
// Only a loop that none of these calls blocks gets to release the hold.
asio::awaitable<void> use_the_stack_while_held(std::shared_ptr<Hold> hold) {
  hold->reads.state = hold->pc->connection_state();
  hold->reads.gathering = hold->pc->ice_gathering_state();
  asio::co_spawn(hold->io, describe(hold), asio::detached);
  asio::co_spawn(hold->io, create_on_a_new_engine(hold), asio::detached);
  asio::steady_timer tick(hold->io, 10ms);
  co_await tick.async_wait(asio::use_awaitable);
  hold->release.set_value();
}

asio::awaitable<void> hold_the_signaling_thread(asio::io_context& io, HeldReads& reads) {
  auto engine = loopback_engine();
  auto created = co_await engine->create_peer_connection({});
  EXPECT_TRUE(created.has_value()) << created.error();
  if (!created) co_return;
  const auto hold = std::make_shared<Hold>(io, reads, *created);
  auto released = hold->release.get_future();

  // Holds the signaling thread at the start of the gathering until the loop
  // lets go; a call from the loop that waits for that thread keeps it from
  // doing so, and the hold gives up.
  hold->pc->on_ice_gathering_state_change(
      [&io, &reads, &released, weak = std::weak_ptr(hold)](IceGatheringState state) {
        const auto hold = weak.lock();
        if (!hold) return;
        if (state == IceGatheringState::Gathering) {
          reads.handler_ran = true;
          asio::post(io, [hold] { asio::co_spawn(hold->io, use_the_stack_while_held(hold), asio::detached); });
          reads.released_by_the_loop = released.wait_for(kHoldLimit) == std::future_status::ready;
        }
        if (state == IceGatheringState::Complete) {
          hold->observation.report([](Observed& o) { o.gathering_complete = true; });
        }
      });

  PeerProcess peer(io);
  const bool answered = co_await answer_peer_offer(*hold->pc, peer);
  if (!answered) co_return;
  co_await hold->observation.until(
      [&reads](const Observed& o) { return o.gathering_complete && reads.described && reads.created; });
  reads.gathering_when_complete = hold->pc->ice_gathering_state();
  co_await hold->pc->close();
  reads.state_after_close = hold->pc->connection_state();
  reads.finished = true;
}

TEST(RtcLoopback, NoCallFromTheLoopWaitsForTheSignalingThread) {
  testing::LogCapture capture;
  HeldReads reads;
  run_within_limit([&](asio::io_context& io) { return hold_the_signaling_thread(io, reads); });
  ASSERT_TRUE(reads.finished) << "the connection did not finish within the time limit";
  ASSERT_TRUE(reads.handler_ran);
  EXPECT_TRUE(reads.released_by_the_loop) << "a call from the loop waited for the signaling thread";
  // Each state as the stack's last report had it.
  EXPECT_EQ(reads.state, PeerConnectionState::New);
  EXPECT_EQ(reads.gathering, IceGatheringState::Gathering);
  // The calls made while held are answered once the thread is free.
  EXPECT_EQ(reads.described, true);
  EXPECT_EQ(reads.created, true);
  EXPECT_EQ(reads.gathering_when_complete, IceGatheringState::Complete);
  EXPECT_EQ(reads.state_after_close, PeerConnectionState::Closed);
}

}  // namespace
}  // namespace tessaly::rtc_adapter
