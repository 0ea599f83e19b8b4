/*
 * Unit tests for the data-channel code. They cover how one message is answered and counted, how
 * send failures are logged and rate-limited per channel, how many channels one counter admits, and
 * which peer-connection states take an entry out of the registry. Each test captures the log at
 * every level and compares exact lines, so any change to the wording of a logged message breaks
 * these tests. The peer-state test uses a two-thread runtime, because removals run as tasks of
 * their own.
 */
#include "channels.hpp"

#include "block_on.hpp"
#include "fake_rtc.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"
#include "wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeDataChannel;

TEST(ChannelMessages, ProbesAreCountedAndEverythingElseEchoed) {
  testing::LogCapture log;
  FakeDataChannel channel("udp-test", 1);
  ChannelTally tally;
  // The 23-character probe is padded with spaces to exactly kMaxMessageBytes, the largest size
  // still handled. The spaces do not stop it parsing, and the reply leaves them out.
  const std::string padded_probe = R"({"seq":9,"timestamp":1})" + std::string(kMaxMessageBytes - 23, ' ');
  // Traced through the cases: the first probe's own s_rx of 77 is replaced by the tally's count,
  // 1. Extra fields such as data are kept after s_rx. A fractional seq, or an empty message, is
  // not a probe, so it comes back unchanged and is not counted. The array [3,7] is read as seq 3
  // with timestamp 7. That makes four probes, so s_rx runs from 1 to 4.
  const struct {
    std::string message;
    std::string reply;  // empty: the message comes back unchanged
  } cases[] = {
      {R"({"seq":1,"timestamp":5,"s_rx":77})", R"({"seq":1,"timestamp":5,"s_rx":1})"},
      {R"({"seq":2,"timestamp":6,"data":"ab"})", R"({"seq":2,"timestamp":6,"s_rx":2,"data":"ab"})"},
      {R"({"seq":1.0,"timestamp":5})", ""},
      {"", ""},
      {"[3,7]", R"({"seq":3,"timestamp":7,"s_rx":3})"},
      {padded_probe, R"({"seq":9,"timestamp":1,"s_rx":4})"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    handle_channel_message(std::as_bytes(std::span(c.message)), channel, tally);
    expected.push_back(c.reply.empty() ? c.message : c.reply);
  }
  EXPECT_EQ(channel.sent(), expected);
  EXPECT_EQ(tally.received_count, 4u);
  EXPECT_TRUE(log.messages().empty()) << "an invalid probe is no error";
}

TEST(ChannelMessages, OversizedMessagesAreDroppedUncounted) {
  testing::LogCapture log;
  FakeDataChannel channel("udp-test", 1);
  ChannelTally tally;
  // 23 characters plus kMaxMessageBytes - 22 spaces is one byte over the limit, 65537, as the
  // warning line shows.
  const std::string huge = R"({"seq":1,"timestamp":1})" + std::string(kMaxMessageBytes - 22, ' ');
  handle_channel_message(std::as_bytes(std::span(huge)), channel, tally);
  EXPECT_TRUE(channel.sent().empty());
  EXPECT_EQ(tally.received_count, 0u);
  EXPECT_THAT(log.messages(), Contains("WARN Message too large: 65537 bytes, dropping"));
}

TEST(ChannelMessages, FailedSendsAreLoggedAndTheProbeStaysCounted) {
  testing::LogCapture log;
  FakeDataChannel channel("udp-test", 1);
  channel.fail_sends = true;
  ChannelTally tally;
  // One probe and one non-probe, so both kinds of failure are logged. The probe is counted even
  // though its reply fails; the junk is not counted.
  for (std::string_view m : {R"({"seq":1,"timestamp":1})", "junk"}) {
    handle_channel_message(std::as_bytes(std::span(m)), channel, tally);
  }
  EXPECT_EQ(tally.received_count, 1u);
  EXPECT_THAT(log.messages(), ElementsAre("ERROR Failed to send JSON response: send refused",
                                          "ERROR Failed to echo raw data: send refused"));
}

// A clock the test sets by hand and gives to ChannelTally, so the rate limit runs on the bursts'
// times instead of real time.
SendFailureLog::Clock::time_point fake_now;
SendFailureLog::Clock::time_point read_fake_now() { return fake_now; }

TEST(ChannelMessages, APeerThatNeverReadsGetsAtMostOneLineASecondPerKind) {
  using namespace std::chrono_literals;
  testing::LogCapture log;
  FakeDataChannel channel("udp-test", 1);
  channel.fail_sends = true;
  // Reset because fake_now is a global that the whole test binary shares.
  fake_now = {};
  ChannelTally tally(read_fake_now);
  const std::string probe = R"({"seq":1,"timestamp":1})", junk = "junk";
  const struct {
    std::chrono::milliseconds at;
    int probes;
    int junk;
  } bursts[] = {
      {0ms, 50, 0},                                     // the first failure in full
      {999ms, 50, 1},                                   // nothing more within the second
      {1000ms, 1, 0},                                   // one line for the 99 left out
      {1500ms, 20, 0}, {5000ms, 1, 0}, {7000ms, 1, 1},  // a lone failure after a quiet spell leaves nothing out
  };
  // Trace: the 50 probes at 0 ms log once and hold back 49. The 50 at 999 ms are all held back,
  // making 99, while the first junk failure logs because it is another kind. The probe at 1000 ms
  // comes a second later and logs with (99 more). The 20 at 1500 ms are held back and are reported
  // by the probe at 5000 ms. At 7000 ms nothing is held back, so both lines are plain. The probes
  // total 50+50+1+20+1+1 = 123.
  for (const auto& burst : bursts) {
    fake_now = SendFailureLog::Clock::time_point(burst.at);
    for (int n = 0; n < burst.probes; ++n) handle_channel_message(std::as_bytes(std::span(probe)), channel, tally);
    for (int n = 0; n < burst.junk; ++n) handle_channel_message(std::as_bytes(std::span(junk)), channel, tally);
  }
  EXPECT_THAT(log.messages(), ElementsAre("ERROR Failed to send JSON response: send refused",
                                          "ERROR Failed to echo raw data: send refused",
                                          "ERROR Failed to send JSON response: send refused (99 more)",
                                          "ERROR Failed to send JSON response: send refused (20 more)",
                                          "ERROR Failed to send JSON response: send refused",
                                          "ERROR Failed to echo raw data: send refused"));
  EXPECT_EQ(tally.received_count, 123u) << "a failed reply still counts its probe";
}

TEST(ChannelMessages, OneChannelsFailuresLeaveAnothersFirstLine) {
  testing::LogCapture log;
  // on_data_channel returns the admission function for one shared counter. Both channels go
  // through it, yet each keeps its own failure-log state.
  auto admit = on_data_channel(std::make_shared<std::atomic<std::size_t>>(0));
  auto failing = std::make_shared<FakeDataChannel>("udp-test", 1);
  auto other = std::make_shared<FakeDataChannel>("udp-test", 2);
  for (auto& channel : {failing, other}) {
    channel->fail_sends = true;
    admit(channel);
  }
  for (int n = 0; n < 10; ++n) failing->receive(R"({"seq":1,"timestamp":1})");
  other->receive(R"({"seq":1,"timestamp":1})");
  // The other channel's first failure is written in full, whenever it comes.
  const auto messages = log.messages();
  EXPECT_GE(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("ERROR Failed to send JSON response"); }),
            2);
  EXPECT_EQ(messages.back(), "ERROR Failed to send JSON response: send refused");
  // Closing makes the channels let go of their handlers before they go out of scope.
  failing->close();
  other->close();
}

TEST(ChannelAdmission, AtMostTenOpenChannelsAndRoomAgainAfterAClose) {
  testing::LogCapture log;
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  auto admit = on_data_channel(count);
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  // Eleven channels against a limit of ten, so the last one is refused.
  for (std::uint16_t id = 1; id <= 11; ++id) {
    channels.push_back(std::make_shared<FakeDataChannel>("c" + std::to_string(id), id));
    admit(channels.back());
  }
  EXPECT_EQ(*count, 10u);
  EXPECT_TRUE(channels[9]->has_handlers());
  EXPECT_FALSE(channels[10]->has_handlers());
  EXPECT_THAT(log.messages(), Contains("ERROR Data channel limit exceeded: 11 > 10"));
  EXPECT_THAT(log.messages(), Contains("INFO New DataChannel: c1 1 (total: 1)"));
  // Logged during admission, because the fake channel calls its open handler at once.
  EXPECT_THAT(log.messages(), Contains("INFO DataChannel 'c1'-'1' open"));

  channels[10]->close();  // a refused channel changes no counter
  EXPECT_EQ(*count, 10u);
  channels[0]->close();
  EXPECT_EQ(*count, 9u);
  // The slot freed by c1 admits a new channel, which brings the total back to ten.
  auto late = std::make_shared<FakeDataChannel>("late", 30);
  admit(late);
  EXPECT_TRUE(late->has_handlers());
  EXPECT_THAT(log.messages(), Contains("INFO New DataChannel: late 30 (total: 10)"));

  // Each admitted channel counts its own probes from 1.
  late->receive(R"({"seq":1,"timestamp":1})");
  channels[1]->receive(R"({"seq":1,"timestamp":1})");
  channels[1]->receive(R"({"seq":2,"timestamp":1})");
  EXPECT_EQ(late->sent().back(), R"({"seq":1,"timestamp":1,"s_rx":1})");
  EXPECT_EQ(channels[1]->sent().back(), R"({"seq":2,"timestamp":1,"s_rx":2})");
  for (auto& channel : channels) channel->close();
  late->close();
}

TEST(PeerState, FailedAndClosedConnectionsLeaveTheRegistry) {
  runtime::Runtime rt(2);
  testing::LogCapture log;
  auto context = testing::make_context(testing::default_config());
  testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    for (const char* id : {"a", "b", "c"}) co_await testing::add_entry(*context->connections, id, "192.0.2.7");
  }());
  const struct {
    const char* pc_id;
    rtc_adapter::PeerConnectionState state;
  } changes[] = {{"a", rtc_adapter::PeerConnectionState::Disconnected},
                 {"b", rtc_adapter::PeerConnectionState::Failed},
                 {"c", rtc_adapter::PeerConnectionState::Closed}};
  // Each call builds the handler for one connection and fires it at once. Disconnected keeps the
  // entry, while failed and closed start its removal.
  for (const auto& change : changes) on_peer_state_change(change.pc_id, context, rt.executor())(change.state);
  testing::block_on(rt.executor(), remove_closed_connection("c", context));  // a second removal finds nothing
  // Removals run as tasks of their own; wait for both log lines of the first two.
  testing::wait_until([&] {
    const auto m = log.messages();
    return std::count_if(m.begin(), m.end(), [](auto& l) { return l.starts_with("INFO Cleaned up"); }) >= 3;
  });
  // Only a stays, since disconnected is the one state here that leaves its entry in place.
  const auto remaining = testing::block_on(rt.executor(), testing::remove_all_keys(*context->connections));
  EXPECT_THAT(remaining, ElementsAre("a"));
  const auto messages = log.messages();
  EXPECT_THAT(messages, Contains("INFO Peer Connection State (a): disconnected"));
  EXPECT_THAT(messages, Contains("INFO Peer Connection State (b): failed"));
  EXPECT_THAT(messages, Contains("INFO Cleaned up PeerConnection: b"));
  // Two lines for c: one from the removal that the closed state started, and one from the direct
  // call above.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Cleaned up PeerConnection: c"), 2);
}

}  // namespace
}  // namespace tessaly
