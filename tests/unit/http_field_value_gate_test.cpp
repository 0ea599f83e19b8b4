/*
 * Tests the gate between received bytes and the HTTP parser. readable rewrites control bytes in
 * ordinary field values to "?" in place and returns how many bytes the parser may take.
 * sent_values keeps each rewritten value as it was sent, and restore puts those values back into
 * the parsed fields. A header holding anything the parser would refuse anyway is left untouched,
 * and a line with a control is held back until the whole header has arrived.
 */
#include "http/field_value_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::http {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Views the string's own buffer, so the rewrites readable makes show up in the string.
std::span<char> bytes_of(std::string& text) { return {text.data(), text.size()}; }

struct GateCase {
  const char* name;
  std::string header;  // a whole header, request line to its end, and what may follow it
  std::string parsed;  // what the parser is given, when it is not the header as sent
  // Each rewritten value: its field name, how many earlier fields share that name ignoring case,
  // and the value trimmed of surrounding spaces.
  std::vector<SentValue> sent;
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class FieldValueGateOnAWholeHeader : public ::testing::TestWithParam<GateCase> {};

TEST_P(FieldValueGateOnAWholeHeader, GivesTheParserStandInsWhereHarmlessAndKeepsTheValuesAsSent) {
  const auto& c = GetParam();
  auto pending = c.header;
  FieldValueGate gate;
  // Every case is whole, so readable hands over all of it, bytes after the header included.
  ASSERT_EQ(gate.readable(bytes_of(pending)), pending.size());
  EXPECT_EQ(pending, c.parsed.empty() ? c.header : c.parsed);
  EXPECT_THAT(gate.sent_values(), ElementsAreArray(c.sent));
}

const std::string kLine = "GET / HTTP/1.1\r\nHost: a\r\n";
// Built by concatenation because a literal with an embedded NUL would end there.
const std::string kNulValue = std::string("X-A: a") + '\0' + "b\r\n\r\n";

// In repeated_names, X-B gets index 1 because the lower-case x-b before it counts as the same
// name. A NUL, a bare CR or a bare LF anywhere leaves the whole header as sent, even a control
// before it that would otherwise be rewritten.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldValueGateOnAWholeHeader,
    ::testing::Values(
        GateCase{"delete_in_a_forwarded_address",
                 kLine + "X-Forwarded-For:  10.0.0.1\x7f \r\n\r\n",
                 kLine + "X-Forwarded-For:  10.0.0.1? \r\n\r\n",
                 {{"X-Forwarded-For", 0, "10.0.0.1\x7f"}}},
        GateCase{"controls_in_two_fields_among_others",
                 kLine + "X-A: \x01\x1f\r\nAccept: */*\r\nX-B: a\x0b\x0c.\r\n\r\n",
                 kLine + "X-A: ??\r\nAccept: */*\r\nX-B: a??.\r\n\r\n",
                 {{"X-A", 0, "\x01\x1f"}, {"X-B", 0, "a\x0b\x0c."}}},
        GateCase{"repeated_names",
                 kLine + "x-b: 1\r\nX-A: \x01\r\nX-B: \x7f\r\nX-A: 2\r\nX-A: \x02\r\n\r\n",
                 kLine + "x-b: 1\r\nX-A: ?\r\nX-B: ?\r\nX-A: 2\r\nX-A: ?\r\n\r\n",
                 {{"X-A", 0, "\x01"}, {"X-B", 1, "\x7f"}, {"X-A", 2, "\x02"}}},
        GateCase{"a_content_type_the_route_refuses",
                 kLine + "Content-Type: application/json\x7f\r\n\r\n",
                 kLine + "Content-Type: application/json?\r\n\r\n",
                 {{"Content-Type", 0, "application/json\x7f"}}},
        // Left as sent: the parser refuses them.
        GateCase{"nul_in_a_value", kLine + kNulValue, "", {}},
        GateCase{"bare_cr_in_a_value", kLine + "X-A: a\rb\r\n\r\n", "", {}},
        GateCase{"control_in_the_length", kLine + "Content-Length: 5\x01\r\n\r\n", "", {}},
        GateCase{"control_in_the_transfer_coding", kLine + "transfer-encoding: chunked\x7f\r\n\r\n", "", {}},
        GateCase{"control_in_connection", kLine + "Connection: close\x01\r\n\r\n", "", {}},
        GateCase{"control_in_proxy_connection", kLine + "Proxy-Connection: close\x01\r\n\r\n", "", {}},
        GateCase{"control_in_upgrade", kLine + "UPGRADE: h2c\x7f\r\n\r\n", "", {}},
        GateCase{"control_in_a_folded_field", kLine + "X-A: a\x01\r\n b\r\n\r\n", "", {}},
        GateCase{"control_in_a_fold", kLine + "X-A: a\r\n\tb\x01\r\n\r\n", "", {}},
        GateCase{"control_in_a_name", kLine + "X\x01-A: b\r\n\r\n", "", {}},
        GateCase{"control_in_the_target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", "", {}},
        GateCase{"bare_line_ends_after_a_control", kLine + "X-A: a\x7f\r\nX-B: b\n\n", "", {}},
        GateCase{"nul_after_a_control", kLine + "X-A: a\x7f\r\n" + kNulValue, "", {}},
        // Past the header: a body, or the next request.
        GateCase{"controls_in_what_follows", kLine + "X-A: a\r\n\r\nbody\x7f\x01\r\nX-B: \x02\r\n\r\n", "", {}},
        GateCase{"controls_after_an_empty_header", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nX-A: \x7f\r\n\r\n", "", {}},
        // Bytes the parser takes as they are.
        GateCase{"bytes_above_ascii", kLine + "X-A: caf\xc3\xa9\x80\xff\r\n\r\n", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldValueGate, HoldsTheLineWithAControlUntilTheHeaderEndsAndCountsTheFieldsTakenBefore) {
  // The control sits in the second X-Forwarded-For field, so its sent value gets index 1.
  const std::string request = kLine + "x-forwarded-for: 0\r\nX-Forwarded-For: 1\x7f\r\nX-B: b\r\n\r\n";
  const auto held_from = request.find("X-Forwarded-For");
  FieldValueGate gate;
  std::string pending;
  // Arriving in pieces: the request line and the fields before the held one go on at once.
  pending = request.substr(0, 7);
  EXPECT_EQ(gate.readable(bytes_of(pending)), 7u);
  pending = request.substr(0, held_from + 10);
  // This cut falls inside the name, before the control, so all of it still goes on.
  EXPECT_EQ(gate.readable(bytes_of(pending)), pending.size());
  // The parser has taken the request line and the host; the control arrives.
  const auto taken = kLine.size();
  // From here readable is given only the bytes the parser has not taken, counted from this offset.
  gate.taken(taken);
  for (const auto end : {held_from + 19, request.size() - 2, request.size() - 1}) {
    pending = request.substr(taken, end - taken);
    // Whether the cut is just after the control or one or two bytes short of the header's end,
    // only the 20 bytes of the first field line are readable.
    EXPECT_EQ(gate.readable(bytes_of(pending)), held_from - taken);
  }
  pending = request.substr(taken) + "GET";
  // Once the header ends, the held line is rewritten and released, and the count stops at the
  // header's end, leaving the trailing "GET" unread.
  EXPECT_EQ(gate.readable(bytes_of(pending)), request.size() - taken);
  EXPECT_EQ(pending, "x-forwarded-for: 0\r\nX-Forwarded-For: 1?\r\nX-B: b\r\n\r\nGET");
  EXPECT_THAT(gate.sent_values(), ElementsAreArray({SentValue{"X-Forwarded-For", 1, "1\x7f"}}));
}

TEST(FieldValueGate, RestoresEachValueAsSentWhereverTheParserKeepsItsField) {
  auto pending = kLine + "x-b: 1\r\nX-A: \x01\r\nX-B: \x7f\r\nX-A: 2\r\nX-A: \x02\r\n\r\n";
  FieldValueGate gate;
  ASSERT_EQ(gate.readable(bytes_of(pending)), pending.size());
  // The parser keeps the fields of one name together, in the order they came.
  std::vector<Header> fields = {{"Host", "a"}, {"x-b", "1"}, {"X-B", "?"}, {"X-A", "?"}, {"X-A", "2"}, {"X-A", "?"}};
  gate.restore(fields);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Host", "a"},   {"x-b", "1"}, {"X-B", "\x7f"},
                                                                     {"X-A", "\x01"}, {"X-A", "2"}, {"X-A", "\x02"}};
  ASSERT_EQ(fields.size(), expected.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(std::pair(fields[i].name, fields[i].value), expected[i]) << i;
  }
}

TEST(FieldValueGate, AHeaderWithoutControlsGoesOnAsItArrives) {
  const std::string request = kLine + "Accept: */*\r\n\r\n";
  FieldValueGate gate;
  // Every prefix, down to one byte, is readable in full: nothing is held when no control appears.
  for (std::size_t end = 1; end <= request.size(); ++end) {
    auto pending = request.substr(0, end);
    EXPECT_EQ(gate.readable(bytes_of(pending)), end);
  }
  EXPECT_THAT(gate.sent_values(), IsEmpty());
}

}  // namespace
}  // namespace tessaly::http
