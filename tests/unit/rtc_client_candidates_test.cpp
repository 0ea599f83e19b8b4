/*
 * Tests keep_client_candidates, which narrows an offer's candidate lines to a few at the client's
 * own address and reports how many it dropped. Offers start as recorded real offers. Candidate
 * lines are put in by with_lines or built by candidate, and candidate_lines pulls them out for
 * comparison. Each case checks the kept lines, the dropped count, and that every other line of the
 * offer is left byte for byte.
 */
#include "rtc/client_candidates.hpp"

#include "offer_fixtures.hpp"
#include "rtc/offer_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly {
namespace {

using rtc_adapter::keep_client_candidates;
using testing::real_offer;

// A host candidate line with a fixed foundation, component and priority; only address, port and
// transport vary.
std::string candidate(std::string_view address, int port = 5000, std::string_view transport = "udp") {
  return "a=candidate:1 1 " + std::string(transport) + " 2130706431 " + std::string(address) + " " +
         std::to_string(port) + " typ host";
}

// The offer with `lines` put in before its first line that starts with `before`.
std::string with_lines(std::string sdp, std::string_view before, const std::vector<std::string>& lines) {
  std::string inserted;
  for (const auto& line : lines) inserted += line + "\r\n";
  // Searching for the line break before `before` makes the match start a line. The insert goes
  // just after that break, so the offer's first line is never a target, and a missing line throws.
  const auto at = sdp.find("\r\n" + std::string(before));
  if (at == std::string::npos) throw std::invalid_argument("no line " + std::string(before));
  return sdp.insert(at + 2, inserted);
}

// The candidate lines of an offer, in order.
std::vector<std::string> candidate_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  // Matches any text that starts with a=candidate, with or without the colon, and runs to the next
  // carriage return, or to the end when there is none.
  for (std::size_t at = sdp.find("a=candidate"); at != std::string::npos; at = sdp.find("a=candidate", at + 1)) {
    lines.emplace_back(sdp.substr(at, sdp.find('\r', at) - at));
  }
  return lines;
}

TEST(ClientCandidates, KeepsOnlyAFewThatNameTheClientsOwnAddress) {
  const auto chromium = real_offer("chromium");
  const auto aiortc = real_offer("aiortc");  // its one candidate is at 10.198.7.1
  const auto aiortc_candidate = candidate_lines(aiortc).at(0);
  // Builds a two-section offer: chromium's application section is copied with `lines` added and
  // mid 0 renamed to 1, and the bundle group grows to name both; 16 and 7 are the lengths of the
  // texts replaced.
  const auto second_section = [&](const std::vector<std::string>& lines) {
    const auto section = chromium.substr(chromium.find("m=application"));
    auto sdp = chromium.substr(0, chromium.find("m=application"));
    sdp.replace(sdp.find("a=group:BUNDLE 0"), 16, "a=group:BUNDLE 0 1");
    auto second = with_lines(section, "a=ice-ufrag:", lines);
    second.replace(second.find("a=mid:0"), 7, "a=mid:1");
    return sdp + section + second;
  };
  const auto tcp_passive = candidate("10.198.7.2", 9, "tcp") + " tcptype passive";
  struct Case {
    std::string name;
    std::string sdp;
    std::string client;
    std::vector<std::string> kept;
    std::size_t dropped;
  };
  const std::vector<Case> cases{
      {"a browser's mDNS name", chromium, "10.198.7.2", {}, 1},
      {"aiortc at its own address", aiortc, "10.198.7.1", {aiortc_candidate}, 0},
      {"aiortc seen from another address", aiortc, "10.198.7.9", {}, 1},
      {"a third host among the client's",
       with_lines(aiortc, "a=end-of-candidates", {candidate("10.198.7.3"), candidate("10.198.7.1", 5001)}),
       "10.198.7.1",
       {aiortc_candidate, candidate("10.198.7.1", 5001)},
       1},
      {"a host name that DNS would resolve",
       with_lines(chromium, "a=ice-ufrag:", {candidate("victim.example")}),
       "10.198.7.2",
       {},
       2},
      {"a numeric host name", with_lines(chromium, "a=ice-ufrag:", {candidate("010.198.7.2")}), "10.198.7.2", {}, 2},
      {"the client over TCP", with_lines(chromium, "a=ice-ufrag:", {tcp_passive}), "10.198.7.2", {tcp_passive}, 1},
      {"more than a few at the client's address",
       with_lines(chromium, "a=ice-ufrag:",
                  {candidate("10.198.7.2", 1), candidate("10.198.7.2", 2), candidate("10.198.7.2", 3),
                   candidate("10.198.7.2", 4), candidate("10.198.7.2", 5), candidate("10.198.7.2", 6)}),
       "10.198.7.2",
       {candidate("10.198.7.2", 1), candidate("10.198.7.2", 2), candidate("10.198.7.2", 3), candidate("10.198.7.2", 4)},
       3},
      {"at session level", with_lines(chromium, "m=application", {candidate("10.198.7.3")}), "10.198.7.2", {}, 2},
      {"in a second section",
       second_section({candidate("10.198.7.3"), candidate("10.198.7.2")}),
       "10.198.7.2",
       {candidate("10.198.7.2")},
       3},
      {"without its colon",
       with_lines(chromium, "a=ice-ufrag:", {"a=candidate 1 1 udp 1 10.198.7.3 5000 typ host"}),
       "10.198.7.2",
       {},
       2},
      {"an IPv6 client",
       with_lines(chromium, "a=ice-ufrag:", {candidate("fd00::2"), candidate("fd00::3")}),
       "fd00::2",
       {candidate("fd00::2")},
       2},
      {"an IPv4 client in IPv6 form",
       with_lines(aiortc, "a=end-of-candidates", {candidate("::ffff:10.198.7.1", 7)}),
       "10.198.7.1",
       {aiortc_candidate, candidate("::ffff:10.198.7.1", 7)},
       0},
      {"a forwarded-for text that is no address", aiortc, "unknown", {}, 1},
  };
  for (const auto& c : cases) {
    const auto narrowed = keep_client_candidates(c.sdp, c.client);
    EXPECT_EQ(candidate_lines(narrowed.sdp), c.kept) << c.name;
    EXPECT_EQ(narrowed.dropped, c.dropped) << c.name;
    // Nothing else changed: every line that is not a candidate stays, byte for byte.
    auto rest = c.sdp;
    // Each candidate line is erased with its two-byte line break; find takes the first match,
    // which is enough since identical lines are interchangeable.
    for (const auto& line : candidate_lines(c.sdp)) rest.erase(rest.find(line), line.size() + 2);
    auto narrowed_rest = narrowed.sdp;
    for (const auto& line : c.kept) narrowed_rest.erase(narrowed_rest.find(line), line.size() + 2);
    EXPECT_EQ(narrowed_rest, rest) << c.name;
  }
}

TEST(ClientCandidates, ReadsLinesAsTheStackDoes) {
  // Line feeds alone, and a last line without one.
  auto sdp = real_offer("aiortc");
  // Erasing one character at each CRLF removes the carriage returns, leaving line feeds only.
  for (std::size_t at; (at = sdp.find("\r\n")) != std::string::npos;) sdp.erase(at, 1);
  const auto third = candidate("10.198.7.3");
  // Two foreign candidates are appended, the last with no line feed. Both must be dropped, the
  // offer must come back exactly as before them, and it must still pass offer_refusal.
  const auto narrowed = keep_client_candidates(sdp + third + "\n" + third, "10.198.7.1");
  EXPECT_EQ(narrowed.dropped, 2u);
  EXPECT_EQ(narrowed.sdp, sdp);
  EXPECT_EQ(rtc_adapter::offer_refusal(narrowed.sdp), std::nullopt);
}

}  // namespace
}  // namespace tessaly
