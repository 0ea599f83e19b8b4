/*
 * Tests the STUN helpers byte by byte and then the responder on real loopback sockets.
 * is_binding_request must accept only a datagram whose first 8 bytes are a Binding Request type
 * and the magic cookie, whatever its length field or size beyond 20 bytes.
 * binding_success_response must copy only the transaction id and append one fixed
 * XOR-MAPPED-ADDRESS attribute. The StunServer fixture runs one io_context on the test thread:
 * start comes first, then send and either replies or stop. result_, set by the responder's
 * completion handler, marks that the responder has ended.
 */
#include "stun.hpp"
#include "log_capture.hpp"
#include "stun_message.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve bytes, the transaction id's size; responses are checked against it at bytes 8 to 19.
const Bytes kTransactionId{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};

// A Binding Request header with the given transaction id, zero-padded (as if
// carrying attributes) up to `size`, or cut to it.
Bytes binding_request(std::size_t size = stun::kHeaderSize, const Bytes& transaction_id = kTransactionId) {
  // Type 0x0001 (Binding Request), length field 0, then the magic cookie 0x2112A442.
  Bytes out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), transaction_id.begin(), transaction_id.end());
  // Pads with zeros or truncates: size 19 drops the last transaction id byte, and size 28 adds 8
  // zero bytes.
  out.resize(size, 0x00);
  return out;
}

// Overwrites in place from `offset` with no bounds check, so offset plus the replacement's size
// must not exceed the datagram's size.
Bytes with_bytes(Bytes datagram, std::size_t offset, const Bytes& replacement) {
  std::copy(replacement.begin(), replacement.end(), datagram.begin() + offset);
  return datagram;
}

// `name` becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P.
struct HeaderCase {
  const char* name;
  Bytes datagram;
  bool is_request;
};

class BindingRequest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BindingRequest, RecognisesOnlyTheFixedHeader) {
  EXPECT_EQ(stun::is_binding_request(GetParam().datagram), GetParam().is_request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingRequest,
    ::testing::Values(
        HeaderCase{"header_only", binding_request(20), true}, HeaderCase{"one_byte_short", binding_request(19), false},
        HeaderCase{"empty", Bytes{}, false},
        // The older classic form has no magic cookie in bytes 4 to 7.
        HeaderCase{"classic_without_cookie", with_bytes(binding_request(), 4, {0x5E, 0x12, 0xA4, 0x42}), false},
        HeaderCase{"cookie_last_byte_off", with_bytes(binding_request(), 7, {0x43}), false},
        HeaderCase{"binding_indication", with_bytes(binding_request(), 0, {0x00, 0x11}), false},
        HeaderCase{"binding_success_response", with_bytes(binding_request(), 0, {0x01, 0x01}), false},
        // Neither the length field nor the attributes are looked at.
        HeaderCase{"with_attributes",
                   with_bytes(with_bytes(binding_request(28), 2, {0x00, 0x08}), 20, {0x80, 0x22, 0x00, 0x04}), true},
        HeaderCase{"length_field_beyond_datagram", with_bytes(binding_request(), 2, {0x01, 0x00}), true},
        HeaderCase{"length_field_short_of_datagram", binding_request(64), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct MappingCase {
  const char* name;
  stun::Ipv4Bytes address;
  std::uint16_t port;
  Bytes x_port_and_address;
};

class BindingResponse : public ::testing::TestWithParam<MappingCase> {};

TEST_P(BindingResponse, CarriesTheSourceXorMappedAfterAFixedHeader) {
  const auto& c = GetParam();
  const auto response = stun::binding_success_response(binding_request(), c.address, c.port);

  // Type 0x0101 (Binding Success Response) and length 12: a 4-byte attribute header plus its
  // 8-byte value.
  Bytes expected{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  expected.insert(expected.end(), kTransactionId.begin(), kTransactionId.end());
  // Attribute type 0x0020, value length 8, a zero reserved byte, then family 0x01 for IPv4.
  expected.insert(expected.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01});
  expected.insert(expected.end(), c.x_port_and_address.begin(), c.x_port_and_address.end());
  EXPECT_EQ(Bytes(response.begin(), response.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingResponse,
    ::testing::Values(
        MappingCase{"private_source", {192, 168, 1, 10}, 50000, {0xE2, 0x42, 0xE1, 0xBA, 0xA5, 0x48}},
        MappingCase{"all_zero_source", {0, 0, 0, 0}, 0, {0x21, 0x12, 0x21, 0x12, 0xA4, 0x42}},
        MappingCase{"all_ones_source", {255, 255, 255, 255}, 65535, {0xDE, 0xED, 0xDE, 0xED, 0x5B, 0xBD}}),
    [](const auto& info) { return std::string(info.param.name); });

// The request's length field says 20 and its 20 attribute bytes are all 0xEE. The response must
// still equal the one built from a bare 20-byte header with the same id.
TEST(BindingResponse, TakesOnlyTheTransactionIdFromTheRequest) {
  const Bytes transaction_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto with_attributes = binding_request(40, transaction_id);
  with_attributes[3] = 0x14;
  std::fill(with_attributes.begin() + 20, with_attributes.end(), 0xEE);

  const auto response = stun::binding_success_response(with_attributes, {10, 0, 0, 7}, 3478);
  EXPECT_EQ(Bytes(response.begin() + 8, response.begin() + 20), transaction_id);
  EXPECT_EQ(response, stun::binding_success_response(binding_request(20, transaction_id), {10, 0, 0, 7}, 3478));
}

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Binding port 0 lets the OS choose a free port. The probe socket closes on return, so the port is
// only free when this runs.
std::uint16_t free_udp_port() {
  asio::io_context io;
  const udp::socket probe(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

struct Reply {
  Bytes bytes;
  udp::endpoint from;
};

// One responder on a real io_context, driven from the test thread, and one
// client socket on 127.0.0.1.
class StunServer : public ::testing::Test {
 protected:
  // Runs the loop until the responder listens or has ended.
  void start(const std::string& bind_address) {
    io_.restart();  // a responder that ended before may have run the loop out of work
    asio::co_spawn(io_, run_stun_server(bind_address),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr error, std::error_code result) {
                     escaped_ = error;
                     result_ = result;
                   }));
    // If binding fails, result_ is set before any log line appears, and run_until stops on that
    // instead.
    run_until([&] { return logged("INFO STUN server listening on " + bind_address); });
  }

  // Runs handlers one at a time until `done` holds, the responder has ended or nothing is left to run.
  template <class Done>
  void run_until(Done done) {
    // result_ is tested first, so a responder that ended stops the loop even if `done` never
    // becomes true.
    while (!result_ && !done() && io_.run_one() > 0) {
    }
  }

  void send(const Bytes& datagram) { client_.send_to(asio::buffer(datagram), server_); }

  // Collects `count` replies, then cancels the responder and lets it end.
  std::vector<Reply> replies(std::size_t count) {
    std::vector<Reply> out;
    // The reader and the responder share io_. Once `count` replies are in, or the reader throws,
    // the reader's handler cancels the responder so that run_for can return.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          while (out.size() < count) {
            // Each receive gets a fresh 2048-byte buffer, cut to the received size before it is
            // stored.
            Bytes buffer(2048);
            udp::endpoint from;
            const auto size = co_await client_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
            buffer.resize(size);
            out.push_back({buffer, from});
          }
        },
        [this](std::exception_ptr) { stop_.emit(asio::cancellation_type::terminal); });
    io_.run_for(10s);  // a guard against a hang; returns as soon as both have ended
    return out;
  }

  // Cancels the responder and runs the loop until it has ended.
  void stop() {
    stop_.emit(asio::cancellation_type::terminal);
    io_.run_for(10s);
  }

  // Exact match against the whole captured line, level prefix included.
  bool logged(const std::string& message) const {
    const auto messages = capture_.messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  std::string client_text() const { return fmt::format("127.0.0.1:{}", client_port()); }
  std::uint16_t client_port() const { return client_.local_endpoint().port(); }

  // Members are constructed in declaration order. capture_ therefore exists before anything can
  // log, port_ is set before server_ reads it, and io_ outlives client_.
  testing::LogCapture capture_;
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::optional<std::error_code> result_;
  std::exception_ptr escaped_;
  const std::uint16_t port_ = free_udp_port();
  udp::endpoint server_{asio::ip::address_v4::loopback(), port_};
  // The client binds to loopback port 0, so its port is ephemeral; log lines are built from
  // client_port().
  udp::socket client_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(StunServer, AnswersEachRequestWithItsSourceAndEndsWhenCancelled) {
  start(fmt::format("127.0.0.1:{}", port_));
  ASSERT_FALSE(result_) << result_->message();

  const auto first = binding_request(20, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // A 36-byte request whose length field says 4 bytes of attributes; the reply still depends only
  // on its first 20 bytes.
  const auto second = with_bytes(binding_request(36, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}), 2, {0x00, 0x04});
  send(first);
  send(second);
  const auto got = replies(2);

  ASSERT_EQ(got.size(), 2u);
  const auto own = client_.local_endpoint();
  // Replies are paired with requests in send order, each expected to carry the client's own IPv4
  // address and port.
  for (const auto& [reply, request] : {std::pair{got[0], first}, std::pair{got[1], second}}) {
    const auto expected = stun::binding_success_response(request, own.address().to_v4().to_bytes(), own.port());
    EXPECT_EQ(reply.bytes, Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(reply.from, server_);
  }

  // Ended by the cancellation alone, its socket closed.
  ASSERT_TRUE(result_);
  EXPECT_FALSE(escaped_);
  // Nothing beyond the two replies may be waiting.
  EXPECT_EQ(client_.available(), 0u);
  // Binding server_ again succeeds only if the responder's socket was closed when it ended.
  udp::socket rebound(io_);
  rebound.open(udp::v4());
  boost::system::error_code rebind_error;
  rebound.bind(server_, rebind_error);
  EXPECT_FALSE(rebind_error) << rebind_error.message();

  const auto listening = fmt::format("INFO STUN server listening on 127.0.0.1:{}", port_);
  const auto request_line = "DEBUG STUN Binding Request from " + client_text();
  const auto sent_line = "DEBUG STUN response sent to " + client_text();
  EXPECT_THAT(capture_.messages(), ElementsAre(listening, request_line, sent_line, request_line, sent_line));
}

TEST_F(StunServer, AnswersAnOversizedRequestFromItsFirstBytes) {
  start(fmt::format("127.0.0.1:{}", port_));
  // 1600 bytes, far beyond the header. The reply is still the fixed-size response carrying this
  // request's transaction id.
  send(binding_request(1600));
  const auto got = replies(1);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), stun::kBindingResponseSize);
  EXPECT_EQ(Bytes(got[0].bytes.begin() + 8, got[0].bytes.begin() + 20), kTransactionId);
}

TEST_F(StunServer, DropsEverythingButBindingRequestsSilently) {
  start(fmt::format("127.0.0.1:{}", port_));
  // In order: one byte short, a zeroed cookie, a Binding Indication, a Success Response, and 1500
  // bytes of 0xFF. None of these may be answered or logged.
  send(binding_request(19));
  send(with_bytes(binding_request(), 4, {0x00, 0x00, 0x00, 0x00}));
  send(with_bytes(binding_request(), 0, {0x00, 0x11}));
  send(with_bytes(binding_request(), 0, {0x01, 0x01}));
  send(Bytes(1500, 0xFF));
  const Bytes marker{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // Only this request qualifies, so the single reply must carry `marker`.
  send(binding_request(20, marker));
  // The answers go out in order, so an answer to any of the first ones would come first.
  const auto got = replies(1);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].bytes.begin() + 8, got[0].bytes.begin() + 20), marker);
  // No second reply may be queued behind it.
  EXPECT_EQ(client_.available(), 0u);
  EXPECT_THAT(capture_.messages(), ElementsAre(fmt::format("INFO STUN server listening on 127.0.0.1:{}", port_),
                                               "DEBUG STUN Binding Request from " + client_text(),
                                               "DEBUG STUN response sent to " + client_text()));
}

TEST_F(StunServer, LogsButDoesNotAnswerIpv6Sources) {
  // A v4-mapped bind keeps the traffic on 127.0.0.1 while every source is seen as IPv6.
  const auto bind_address = fmt::format("[::ffff:127.0.0.1]:{}", port_);
  start(bind_address);
  ASSERT_FALSE(result_) << result_->message();
  send(binding_request());
  const auto source = fmt::format("[::ffff:127.0.0.1]:{}", client_port());
  const auto ignored = fmt::format("DEBUG IPv6 STUN request from {}, not supported", source);
  // No reply comes for an IPv6 source, so the test waits for this log line instead of calling
  // replies().
  run_until([&] { return logged(ignored); });
  stop();

  ASSERT_TRUE(result_);
  EXPECT_EQ(client_.available(), 0u);
  EXPECT_THAT(capture_.messages(), ElementsAre("INFO STUN server listening on " + bind_address,
                                               "DEBUG STUN Binding Request from " + source, ignored));
}

TEST_F(StunServer, ReturnsTheBindErrorWithoutALogLine) {
  // Holds server_'s port for the whole loop, so the first case fails with address_in_use.
  const udp::socket occupant(io_, server_);
  struct Case {
    std::string bind_address;
    std::errc error;
  };
  for (const auto& c :
       {Case{fmt::format("127.0.0.1:{}", port_), std::errc::address_in_use},
        Case{"127.0.0.1", std::errc::invalid_argument}, Case{"127.0.0.1:65536", std::errc::invalid_argument}}) {
    // Cleared so that start's run_until does not stop at once on the previous case's result.
    result_.reset();
    start(c.bind_address);
    ASSERT_TRUE(result_) << c.bind_address;
    EXPECT_EQ(*result_, c.error) << c.bind_address << ": " << result_->message();
  }
  // None of the failed binds may have logged anything, not even the listening line.
  EXPECT_THAT(capture_.messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaly
