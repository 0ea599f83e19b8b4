/*
 * Cases for rewrite_host_addresses, which takes SDP text and an address. The UDP and TCP host
 * candidates shown come back carrying the given address. A connection line that held a host
 * candidate's address is rewritten too, and an IPv6 address turns its IP4 into IP6. Reflexive
 * candidates, connection lines holding other addresses, placeholder lines with no candidates, and
 * candidate lines cut short before the port all come back unchanged. The given address is inserted
 * as text without any checks, and line endings are kept as given, whether "\r\n", a bare "\n" or
 * none at all on the last line.
 */
#include "rtc/native/host_address_rewrite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaly::rtc_adapter::native {
namespace {

// One case: the name that tells the instances apart, the input SDP, the address given, and the
// exact text expected back.
struct RewriteCase {
  const char* name;
  std::string sdp;
  std::string address;
  std::string expected;
};

class RewriteHostAddresses : public ::testing::TestWithParam<RewriteCase> {};

// The whole output is compared as one string, so untouched lines and line endings must come back
// byte for byte.
TEST_P(RewriteHostAddresses, RewritesHostCandidatesAndTheirConnectionLine) {
  EXPECT_EQ(rewrite_host_addresses(GetParam().sdp, GetParam().address), GetParam().expected);
}

// The last argument names each instance after its case, so a failure shows which case broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteHostAddresses,
    ::testing::Values(
        RewriteCase{"host_candidate_and_its_connection_line",
                    "v=0\r\nm=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 172.17.0.2\r\n"
                    "a=candidate:1 1 udp 2122260223 172.17.0.2 50000 typ host generation 0\r\n",
                    "203.0.113.7",
                    "v=0\r\nm=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 203.0.113.7\r\n"
                    "a=candidate:1 1 udp 2122260223 203.0.113.7 50000 typ host generation 0\r\n"},
        RewriteCase{"every_host_candidate_tcp_too",
                    "a=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\r\n"
                    "a=candidate:2 1 udp 2122194687 192.168.1.20 50001 typ host\r\n"
                    "a=candidate:3 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active\r\n",
                    "198.51.100.1",
                    "a=candidate:1 1 udp 2122260223 198.51.100.1 50000 typ host\r\n"
                    "a=candidate:2 1 udp 2122194687 198.51.100.1 50001 typ host\r\n"
                    "a=candidate:3 1 tcp 1518280447 198.51.100.1 9 typ host tcptype active\r\n"},
        RewriteCase{"reflexive_candidate_and_its_connection_line_stay",
                    "c=IN IP4 198.51.100.9\r\n"
                    "a=candidate:4 1 udp 1686052607 198.51.100.9 50002 typ srflx raddr 10.0.0.2 rport 50000\r\n"
                    "a=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\r\n",
                    "203.0.113.7",
                    "c=IN IP4 198.51.100.9\r\n"
                    "a=candidate:4 1 udp 1686052607 198.51.100.9 50002 typ srflx raddr 10.0.0.2 rport 50000\r\n"
                    "a=candidate:1 1 udp 2122260223 203.0.113.7 50000 typ host\r\n"},
        RewriteCase{"no_candidates_leaves_the_placeholder_address", "v=0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n",
                    "203.0.113.7", "v=0\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"},
        RewriteCase{"ipv6_address_changes_the_address_type",
                    "c=IN IP4 10.0.0.2\na=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\n", "2001:db8::7",
                    "c=IN IP6 2001:db8::7\na=candidate:1 1 udp 2122260223 2001:db8::7 50000 typ host\n"},
        RewriteCase{"text_given_on_unchecked_and_last_line_without_ending",
                    "a=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host", "AUTO",
                    "a=candidate:1 1 udp 2122260223 AUTO 50000 typ host"},
        RewriteCase{"truncated_candidate_line_stays", "a=candidate:1 1 udp 2122260223 10.0.0.2\r\n", "203.0.113.7",
                    "a=candidate:1 1 udp 2122260223 10.0.0.2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly::rtc_adapter::native
