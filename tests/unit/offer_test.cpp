/*
 * Tests the handling of a browser's WebRTC offer. client_address_text takes the client address
 * from X-Forwarded-For only when the socket peer is loopback. process_offer refuses an offer that
 * is oversized, not an offer, unusable by the stack or over a connection, pending or load limit,
 * and it does so before any peer connection exists. Otherwise it registers a connection, waits a
 * bounded time for ICE gathering, answers, and on a failed step removes the entry and closes the
 * connection. handle_offer adds JSON parsing, an overall time limit and the HTTP reply. The
 * ProcessOffer fixture runs each coroutine to completion on its runtime, captures log lines and
 * keeps every context it builds so TearDown can empty their registries.
 */
#include "offer.hpp"

#include "block_on.hpp"
#include "fake_rtc.hpp"
#include "json_write.hpp"
#include "log_capture.hpp"
#include "offer_fixtures.hpp"
#include "rtc_api.hpp"
#include "runtime/runtime.hpp"
#include "wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tessaly {
namespace {

using ::testing::Contains;
using testing::FakePeerConnection;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the peer address and the headers matter to these tests, so the port is a fixed 51000.
http::Request request_from(std::string ip, std::vector<http::Header> headers = {}) {
  http::Request r;
  r.client = {boost::asio::ip::make_address(ip), 51000};
  r.headers = std::move(headers);
  return r;
}

TEST(ClientAddressText, ForwardedAddressCountsOnlyForLoopbackPeers) {
  struct Case {
    const char* peer;
    std::optional<std::string> forwarded;
    std::string expected;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5, 10.0.0.1", "203.0.113.5"},
      {"127.9.9.9", " \t203.0.113.5\t ", "203.0.113.5"},
      {"::1", "198.51.100.7", "198.51.100.7"},
      {"127.0.0.1", "   ", ""},
      {"127.0.0.1", ",203.0.113.5", ""},
      {"127.0.0.1", "203.0.113.5\x7f", "127.0.0.1"},  // not visible ASCII: ignored
      {"127.0.0.1", "caf\xc3\xa9", "127.0.0.1"},
      {"192.0.2.7", "203.0.113.5", "192.0.2.7"},
      {"2001:db8::1", "203.0.113.5", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    std::vector<http::Header> headers;
    // A case without a forwarded value sends no header at all, which differs from sending a blank
    // one (that gives "").
    if (c.forwarded) headers.push_back({"X-Forwarded-For", *c.forwarded});
    EXPECT_EQ(client_address_text(request_from(c.peer, headers)), c.expected)
        << c.peer << " " << c.forwarded.value_or("");
  }
}

class ProcessOffer : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  testing::LogCapture log;
  // Every context built here is kept so TearDown can reach its registry.
  std::vector<std::shared_ptr<ServerContext>> contexts;

  // Entries hold connections whose handlers hold the context, as in a server
  // run; emptying the registries, as its shutdown does, lets them all go.
  void TearDown() override {
    // The registry entries hold the connections and their handlers hold the context, so without
    // this removal nothing would be released.
    for (const auto& context : contexts) {
      testing::block_on(rt.executor(), context->connections->remove_all());
    }
  }

  std::shared_ptr<ServerContext> make_context(ServerConfig config,
                                              std::vector<std::shared_ptr<FakePeerConnection>> connections) {
    // emplace_back returns the stored element, so one line both records the context and hands it
    // back.
    return contexts.emplace_back(testing::make_context(std::move(config), std::move(connections)));
  }
  std::shared_ptr<ServerContext> make_context(ServerConfig config, std::shared_ptr<testing::FakeEngine> engine) {
    return contexts.emplace_back(testing::make_context(std::move(config), std::move(engine)));
  }

  SessionDescription offer() { return {SdpType::Offer, testing::real_offer("chromium")}; }
  // A real offer padded with an attribute the stack skips.
  SessionDescription offer_of(std::size_t sdp_bytes) {
    auto padded = offer();
    const std::string_view pad = "a=x-pad:\r\n";
    padded.sdp += "a=x-pad:" + std::string(sdp_bytes - padded.sdp.size() - pad.size(), 'v') + "\r\n";
    return padded;
  }
  // The body is {"sdp":{"type":"offer","sdp":...}} with the SDP JSON-escaped, which is the form
  // handle_offer parses.
  std::string offer_body() {
    std::string body = R"({"sdp":{"type":"offer","sdp":)";
    json::append_string(body, offer().sdp);
    return body + "}}";
  }

  tl::expected<OfferResponse, OfferError> run(const std::shared_ptr<ServerContext>& context, std::string ip,
                                              SessionDescription description) {
    // Blocks the test thread until the coroutine has finished on the runtime's executor.
    return testing::block_on(rt.executor(), process_offer(context, std::move(ip), std::move(description)));
  }

  std::size_t entries(const ServerContext& context) { return context.connections->count(); }

  // Entry ids ip#0, ip#1, … are distinct, so all n entries are kept and each one counts against
  // that address.
  void add_entries(const ServerContext& context, const std::string& ip, int n) {
    testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < n; ++i) co_await testing::add_entry(*context.connections, ip + "#" + std::to_string(i), ip);
    }());
  }
};

TEST_F(ProcessOffer, AnswersAndKeepsTheConnectionWithItsHandlers) {
  auto pc = std::make_shared<FakePeerConnection>();
  auto context = make_context(testing::default_config(), {pc});
  const auto outcome = run(context, "192.0.2.7", offer());
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->answer.type, SdpType::Answer);
  // 36 characters with '4' at index 14 is the text layout of a version-4 UUID.
  EXPECT_EQ(outcome->pc_id.size(), 36u);
  EXPECT_EQ(outcome->pc_id[14], '4');

  // remove_all hands back the removed entries and leaves the registry empty, so TearDown has
  // nothing more to release here.
  auto removed = testing::block_on(rt.executor(), context->connections->remove_all());
  ASSERT_EQ(removed.size(), 1u);
  const auto& [pc_id, entry] = removed.front();
  EXPECT_EQ(pc_id, outcome->pc_id);
  EXPECT_EQ(entry.client_ip, "192.0.2.7");
  EXPECT_EQ(entry.peer_connection.get(), pc.get());
  EXPECT_TRUE(pc->channel_handler && pc->state_handler);
  EXPECT_FALSE(pc->has_gathering_handler()) << "gathering had completed before; no handler is needed";
  EXPECT_EQ(pc->closes, 0);
  const auto messages = log.messages();
  EXPECT_THAT(messages, Contains("INFO New PeerConnection created: " + outcome->pc_id + " from IP: 192.0.2.7"));
  EXPECT_THAT(messages, Contains("INFO ICE gathering complete for " + outcome->pc_id));
  EXPECT_THAT(messages, Contains("INFO Successfully created answer for " + outcome->pc_id));
}

TEST_F(ProcessOffer, GivesTheConfiguredStunServerAsTheOnlyIceServer) {
  // Each pass builds its own engine and context, so the ICE servers read back belong to that pass
  // alone.
  for (const bool stun_enabled : {true, false}) {
    auto config = testing::default_config();
    config.stun_enabled = stun_enabled;
    config.stun_url = stun_enabled ? "stun:127.0.0.1:3478" : "";
    auto engine = std::make_shared<testing::FakeEngine>(
        std::vector<std::shared_ptr<FakePeerConnection>>{std::make_shared<FakePeerConnection>()});
    auto context = make_context(config, engine);
    ASSERT_TRUE(run(context, "192.0.2.7", offer()));
    const auto servers = engine->last_ice_servers();
    if (!stun_enabled) {
      EXPECT_TRUE(servers.empty());
      continue;
    }
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].url, "stun:127.0.0.1:3478");
    EXPECT_EQ(servers[0].username, "");
    EXPECT_EQ(servers[0].credential, "");
  }
}

// The default config allows 500 connections and 10 per address, so the pending caps are 125 and 2.
// The prefilled entries never connect, so they count toward both kinds of limit.
TEST_F(ProcessOffer, RefusesBeforeAnyWork) {
  struct Case {
    std::string name;
    SessionDescription description;
    int same_address_entries;
    int other_entries;
    unsigned status;
    std::string text;
    std::string log_line;
    // A value-initialised reading, which does not trip the load limit in any case that leaves it
    // unset.
    LoadReading load = {};
  };
  const SessionDescription audio{SdpType::Offer, testing::real_offer("chromium-audio")};
  const std::string audio_refused =
      "WARN Refused offer SDP from 192.0.2.7: media section 0: it is audio UDP/TLS/RTP/SAVPF, not a data channel";
  // 65537 is one byte over; the test after this one shows that 65536 is accepted.
  const Case cases[] = {
      {"sdp too large", offer_of(65537), 0, 0, 400, "SDP exceeds maximum size",
       "WARN SDP too large: 65537 bytes from 192.0.2.7"},
      {"not an offer",
       {SdpType::Answer, "v=0"},
       0,
       0,
       400,
       "Invalid SDP type, expected 'offer'",
       "WARN Received invalid SDP type: answer"},
      {"an offer the stack cannot apply", audio, 0, 0, 400, "Invalid offer SDP", audio_refused},
      // Refused before the reservation: no limit is reached on its behalf.
      {"an offer the stack cannot apply, limits reached", audio, 10, 490, 400, "Invalid offer SDP", audio_refused},
      {"per address", offer(), 10, 0, 429, "Too many connections from your IP",
       "WARN Per-IP connection limit reached for 192.0.2.7 (10/10)"},
      {"global", offer(), 0, 500, 503, "Server at capacity, try again later",
       "WARN Connection limit reached (500/500)"},
      {"both: global first", offer(), 10, 490, 503, "Server at capacity, try again later",
       "WARN Connection limit reached (500/500)"},
      // Reservations that have yet to connect: a quarter of each limit.
      {"pending, per address", offer(), 2, 0, 429, "Too many connections from your IP",
       "WARN Per-IP pending connection limit reached for 192.0.2.7 (2/2)"},
      {"pending, global", offer(), 1, 124, 503, "Server at capacity, try again later",
       "WARN Pending connection limit reached (125/125)"},
      {"the running tests and other programs keep the CPUs busy",
       offer(),
       0,
       10,
       503,
       "Server at capacity, try again later",
       "WARN Load limit reached (90% of CPU time asked for, 0 datagrams dropped)",
       {0.3, 0.6, 0, 0, 0, 40}},
      {"the server's sockets drop datagrams",
       offer(),
       0,
       10,
       503,
       "Server at capacity, try again later",
       "WARN Load limit reached (20% of CPU time asked for, 3 datagrams dropped)",
       {0.2, 0, 0, 0, 3, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = std::make_shared<FakePeerConnection>();
    auto context = make_context(testing::default_config(), {pc});
    TestCost cost;
    // Puts the case's load reading into the context's load state before the offer arrives.
    context->load->record(c.load, cost);
    add_entries(*context, "192.0.2.7", c.same_address_entries);
    add_entries(*context, "198.51.100.1", c.other_entries);
    // Counted after the prefill, so the later check shows that the refusal added no entry.
    const auto before = entries(*context);
    const auto outcome = run(context, "192.0.2.7", c.description);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, c.status);
    EXPECT_EQ(outcome.error().text, c.text);
    EXPECT_THAT(log.messages(), Contains(c.log_line));
    EXPECT_EQ(entries(*context), before);
    EXPECT_FALSE(pc->state_handler) << "no peer connection was made";
  }
}

TEST_F(ProcessOffer, AcceptsAnSdpOfExactlyTheLimit) {
  auto context = make_context(testing::default_config(), {std::make_shared<FakePeerConnection>()});
  const auto limit = offer_of(65536);
  ASSERT_EQ(limit.sdp.size(), 65536u);
  EXPECT_TRUE(run(context, "192.0.2.7", limit));
}

TEST_F(ProcessOffer, FailedStepsRemoveTheEntryAndCloseTheConnection) {
  struct Case {
    std::string name;
    std::function<void(FakePeerConnection&)> break_it;
    unsigned status;
    std::string text;
    std::string log_prefix;
  };
  // Each case breaks one step of the fake stack: applying the remote description, creating the
  // answer, applying the local description, or an answer whose SDP has no a=candidate line.
  const Case cases[] = {
      {"remote", [](auto& pc) { pc.remote_error = "bad sdp"; }, 400, "Invalid offer SDP",
       "ERROR Failed to set remote description ("},
      {"answer", [](auto& pc) { pc.answer_error = "no answer"; }, 500, "Failed to create answer",
       "ERROR Failed to create answer ("},
      {"local", [](auto& pc) { pc.local_error = "no local"; }, 500, "Failed to set local description",
       "ERROR Failed to set local description ("},
      // Our ICE sockets could not be bound: the browser would have nothing to connect to.
      {"no local candidate", [](auto& pc) { pc.answer_sdp = "v=0\r\na=ice-ufrag:x\r\n"; }, 503,
       "Server at capacity, try again later", "WARN No local ICE candidate for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = std::make_shared<FakePeerConnection>();
    c.break_it(*pc);
    // Closing also fails, and cleanup must still remove the entry, count the close and log a
    // warning rather than give up.
    pc->close_error = "already gone";
    auto context = make_context(testing::default_config(), {pc});
    const auto outcome = run(context, "192.0.2.7", offer());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, c.status);
    EXPECT_EQ(outcome.error().text, c.text);
    EXPECT_EQ(entries(*context), 0u);
    EXPECT_EQ(pc->closes, 1);
    const auto messages = log.messages();
    // Only the prefix is checked, because the rest of each line carries the fake stack's error
    // text.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](auto& m) { return m.starts_with(c.log_prefix); }));
    EXPECT_THAT(messages, Contains("WARN Error closing peer connection during cleanup: already gone"));
  }
}

// The stack's text of why it refused an offer repeats what the client sent,
// here a bundle group that names a media section of 60,000 bytes: on the
// real stack, the line that tells of it still takes a few hundred bytes.
TEST_F(ProcessOffer, LineOfTheStacksRefusalIsBoundedWhateverTheOfferHeld) {
  const auto config = testing::default_config();
  // Built on build_rtc_api rather than a fake engine, so the refusal text comes from the real
  // stack.
  auto context = contexts.emplace_back(
      std::make_shared<ServerContext>(ServerContext{config, std::chrono::system_clock::now(),
                                                    std::make_shared<ConnectionRegistry>(), build_rtc_api(config)}));
  auto sdp = testing::real_offer("chromium");
  const std::string_view bundle = "a=group:BUNDLE 0";
  // The bundle group now names a single media id of 60,000 'm' characters in place of "0".
  sdp.replace(sdp.find(bundle), bundle.size(), "a=group:BUNDLE " + std::string(60000, 'm'));
  const auto outcome = run(context, "192.0.2.7", {SdpType::Offer, sdp});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 400u);
  const auto lines = log.lines();
  const auto refusal = std::find_if(lines.begin(), lines.end(), [](auto& line) {
    return line.find("Failed to set remote description") != line.npos;
  });
  ASSERT_NE(refusal, lines.end());
  // Allows at most 1,024 bytes, and shows only the first 300 if that fails.
  EXPECT_LE(refusal->size(), 1024u) << refusal->substr(0, 300);
  EXPECT_THAT(*refusal, HasSubstr("bytes cut]"));
}

TEST_F(ProcessOffer, FailedCreationRemovesTheReservation) {
  // With no connections to hand out, the fake engine's creation fails ("no more connections")
  // after the reservation has been made.
  auto context = make_context(testing::default_config(), std::vector<std::shared_ptr<FakePeerConnection>>{});
  const auto outcome = run(context, "192.0.2.7", offer());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 500u);
  EXPECT_EQ(outcome.error().text, "Failed to create connection");
  EXPECT_EQ(entries(*context), 0u);
  EXPECT_THAT(log.messages(), Contains("ERROR Failed to create peer connection: no more connections"));
}

TEST_F(ProcessOffer, WaitsForGatheringThatCompletesLater) {
  auto pc = std::make_shared<FakePeerConnection>();
  pc->gathering = rtc_adapter::IceGatheringState::Gathering;
  auto context = make_context(testing::default_config(), {pc});
  // jthread joins when the test ends. The loop waits for the handler because reports sent before
  // it is installed would reach no one.
  std::jthread stack([pc] {
    // The stack reports completion from its own thread once the handler is in.
    while (!pc->has_gathering_handler()) std::this_thread::yield();
    pc->report_gathering(rtc_adapter::IceGatheringState::Gathering);
    pc->report_gathering(rtc_adapter::IceGatheringState::Complete);
    pc->report_gathering(rtc_adapter::IceGatheringState::Complete);  // a second report sends nothing more
  });
  const auto outcome = run(context, "192.0.2.7", offer());
  ASSERT_TRUE(outcome);
  EXPECT_THAT(log.messages(), Contains("INFO ICE gathering complete for " + outcome->pc_id));
}

TEST_F(ProcessOffer, AnswersWithWhatWasGatheredWhenGatheringTakesTooLong) {
  auto pc = std::make_shared<FakePeerConnection>();
  pc->gathering = rtc_adapter::IceGatheringState::Gathering;
  auto config = testing::default_config();
  // Gathering never completes here, so this test waits out the full second.
  config.ice_gathering_timeout = std::chrono::seconds(1);
  auto context = make_context(config, {pc});
  const auto outcome = run(context, "192.0.2.7", offer());
  ASSERT_TRUE(outcome);
  EXPECT_THAT(log.messages(), Contains("WARN ICE gathering timeout for " + outcome->pc_id +
                                       " but continuing with gathered candidates"));
}

TEST_F(ProcessOffer, OverallTimeLimitAnswers408AndLeavesTheEntry) {
  auto pc = std::make_shared<FakePeerConnection>();
  // Applying the remote description never finishes, so only the overall time limit ends the
  // request.
  pc->remote_never_completes = true;
  auto config = testing::default_config();
  config.overall_request_timeout = std::chrono::seconds(1);
  auto context = make_context(config, {pc});
  http::Request request = request_from("192.0.2.7");
  request.body = offer_body();
  // Goes through handle_offer because the 408 status and its plain-text body are that layer's
  // reply.
  const auto response = testing::block_on(rt.executor(), handle_offer(context, std::move(request)));
  EXPECT_EQ(response.status, 408u);
  EXPECT_EQ(response.body_view(), "Request processing timed out");
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_THAT(log.messages(), Contains("ERROR Overall request timeout exceeded"));
  EXPECT_EQ(entries(*context), 1u) << "nothing is cleaned up; the periodic cleanup will";
  EXPECT_EQ(pc->closes, 0);
}

// The quarter uses integer division: 500 gives 125, 10 gives 2 and 100 gives 25. Small limits keep
// a floor that never exceeds the limit itself, so 3 in total stays 3, 3 per address gives 2, and 1
// gives 1.
TEST(PendingLimits, AQuarterOfEachLimitButNoFewerThanASmallServerStartsAtOnce) {
  const struct {
    std::uint64_t max_connections, max_connections_per_ip, total, per_ip;
  } cases[] = {{500, 10, 125, 2}, {1000, 100, 250, 25}, {40, 40, 10, 10}, {3, 3, 3, 2}, {2, 1, 2, 1}};
  for (const auto& c : cases) {
    auto config = testing::default_config();
    config.max_connections = c.max_connections;
    config.max_connections_per_ip = c.max_connections_per_ip;
    const auto limits = pending_limits(config);
    EXPECT_EQ(limits.total, c.total) << c.max_connections;
    EXPECT_EQ(limits.per_ip, c.per_ip) << c.max_connections_per_ip;
  }
}

TEST_F(ProcessOffer, AnAnsweredConnectionThatDoesNotConnectInTimeGivesItsPlaceUp) {
  auto never = std::make_shared<FakePeerConnection>();
  auto connects = std::make_shared<FakePeerConnection>();
  auto config = testing::default_config();
  config.stale_connection_age = std::chrono::seconds(1);  // the connect time limit is never longer
  // The two fakes are handed out in order, so the first offer gets the connection that never
  // connects.
  auto context = make_context(config, {never, connects});
  const auto first = run(context, "192.0.2.7", offer());
  const auto second = run(context, "192.0.2.7", offer());
  ASSERT_TRUE(first && second);
  // Marked as connected only after both are answered, so only the first one outlives the connect
  // limit and is closed by cleanup.
  connects->state = rtc_adapter::PeerConnectionState::Connected;
  EXPECT_TRUE(testing::wait_until([&] { return never->closes == 1; }));
  EXPECT_TRUE(testing::wait_until(
      [&] { return ::testing::Value(log.messages(), Contains("INFO Cleaned up stale connection: " + first->pc_id)); }));
  EXPECT_EQ(entries(*context), 1u);
  EXPECT_EQ(connects->closes, 0);
}

TEST_F(ProcessOffer, ReplyIsCompactJsonWithTheAnswerFirst) {
  auto pc = std::make_shared<FakePeerConnection>();
  auto context = make_context(testing::default_config(), {pc});
  http::Request request = request_from("192.0.2.7");
  request.body = offer_body();
  const auto response = testing::block_on(rt.executor(), handle_offer(context, std::move(request)));
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  const std::string body(response.body_view());
  // The reply puts the "sdp" object first and the fake's answer SDP is copied verbatim with its
  // CRLFs escaped; pc_id follows, and its value is left unchecked.
  EXPECT_TRUE(body.starts_with(
      R"({"sdp":{"type":"answer","sdp":"v=0\r\na=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"},"pc_id":")"))
      << body;
  // The fake has already finished gathering, so no timeout warning of any kind may appear.
  EXPECT_THAT(log.messages(), Not(Contains(HasSubstr("timeout"))));
}

}  // namespace
}  // namespace tessaly
