/*
 * Tests read_probe and write_probe_reply. read_probe strictly parses a ping message, given either
 * as an object or as an array of 2 to 4 items, into seq, timestamp, s_rx (0 when absent) and
 * optional data. Numbers must be plain unsigned integers up to 2^64−1, and each known key may
 * appear only once. Unknown values are skipped, but they must still be valid JSON, well-formed
 * UTF-8 and within json::kMaxNesting. write_probe_reply writes compact JSON, and every reply it
 * writes reads back unchanged.
 */
#include "probe.hpp"
#include "json_scan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// s_rx defaults to 0 and data to absent, which is what read_probe gives when those fields are
// missing.
PingMessage ping(std::uint64_t seq, std::uint64_t timestamp, std::uint64_t s_rx = 0,
                 std::optional<std::string> data = std::nullopt) {
  return PingMessage{seq, timestamp, s_rx, std::move(data)};
}

struct ReadCase {
  const char* name;
  std::string payload;
  std::optional<PingMessage> expected;
};

// gtest prints this in failure output, so a failing case shows its raw payload.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.payload); }

class ProbeReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProbeReader, ReadsExactlyTheWireForm) { EXPECT_EQ(read_probe(GetParam().payload), GetParam().expected); }

// "zeros" shows that an explicit s_rx of 0 reads the same as no s_rx. "null_padding" and
// "empty_padding" show that null data is read as absent while "" is kept as an empty string.
// Arrays map in order to seq, timestamp, s_rx and data.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ProbeReader,
    ::testing::Values(
        ReadCase{"minimal_object", R"({"seq":1,"timestamp":2})", ping(1, 2)},
        ReadCase{"zeros", R"({"seq":0,"timestamp":0,"s_rx":0})", ping(0, 0)},
        // The reader only reads s_rx; replacing it is the caller's business.
        ReadCase{"s_rx_read", R"({"seq":1,"timestamp":2,"s_rx":77})", ping(1, 2, 77)},
        ReadCase{"big_numbers_at_the_maximum",
                 R"({"seq":18446744073709551615,"timestamp":18446744073709551615,"s_rx":18446744073709551615})",
                 ping(kMax, kMax, kMax)},
        ReadCase{"keys_in_any_order_with_padding", R"({"timestamp":1700000000000,"data":"pad","seq":5})",
                 ping(5, 1700000000000, 0, "pad")},
        ReadCase{"null_padding", R"({"seq":1,"timestamp":2,"data":null})", ping(1, 2)},
        ReadCase{"empty_padding", R"({"seq":1,"timestamp":2,"data":""})", ping(1, 2, 0, "")},
        ReadCase{"escaped_padding_and_surrogate_pair", R"({"seq":1,"timestamp":2,"data":"\u0041\n\"\\\/\ud83d\ude00"})",
                 ping(1, 2, 0, "A\n\"\\/\U0001F600")},
        ReadCase{"escaped_nul_in_padding", R"({"seq":1,"timestamp":2,"data":"\u0000"})", ping(1, 2, 0, "\0"s)},
        ReadCase{"utf8_padding", "{\"seq\":1,\"timestamp\":2,\"data\":\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
                 ping(1, 2, 0, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80")},
        // Keys are compared after unescaping.
        ReadCase{"escaped_keys", R"({"s\u0065q":1,"\u0074imestamp":2})", ping(1, 2)},
        ReadCase{"nested_extra_values",
                 R"({"seq":1,"extra":{"a":[1,-2.5e3,{"b":null}],"c":"\"]}","d":[true,false,[]]},"timestamp":2})",
                 ping(1, 2)},
        ReadCase{"duplicate_unknown_keys", R"({"x":1,"x":2,"seq":1,"timestamp":2})", ping(1, 2)},
        ReadCase{"keys_like_the_known_ones",
                 R"({"seq":1,"timestamp":2,"sequence":"x","Seq":[],"seqseqseqseqseqseqseq":0})", ping(1, 2)},
        ReadCase{"blanks_everywhere", " \t\r\n{ \"seq\" : 1 ,\n\"timestamp\"\t:\r2 } \t\r\n", ping(1, 2)},
        ReadCase{"trailing_line_feed", "{\"seq\":1,\"timestamp\":2}\n", ping(1, 2)},
        ReadCase{"array_two", "[1,2]", ping(1, 2)}, ReadCase{"array_three", "[1,2,3]", ping(1, 2, 3)},
        ReadCase{"array_with_padding", R"([1,2,3,"d"])", ping(1, 2, 3, "d")},
        ReadCase{"array_with_null_padding", "[1,2,3,null]", ping(1, 2, 3)},
        ReadCase{"array_with_blanks", " [ 1 , 2 ] ", ping(1, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused cases: leading zeros, -0, fractions and exponents, 2^64 (one past the maximum), a known
// key given twice even with the same value, arrays of 1 or 5 items, a null s_rx in an array, and
// anything other than space, tab, CR or LF after the value (form feed and NUL included).
INSTANTIATE_TEST_SUITE_P(
    Refused, ProbeReader,
    ::testing::Values(
        ReadCase{"empty", "", std::nullopt}, ReadCase{"blanks_only", " \n", std::nullopt},
        ReadCase{"empty_object", "{}", std::nullopt},
        ReadCase{"fraction", R"({"seq":1.0,"timestamp":2})", std::nullopt},
        ReadCase{"negative", R"({"seq":-1,"timestamp":2})", std::nullopt},
        ReadCase{"negative_zero", R"({"seq":-0,"timestamp":2})", std::nullopt},
        ReadCase{"leading_zero", R"({"seq":07,"timestamp":2})", std::nullopt},
        ReadCase{"double_zero", R"({"seq":00,"timestamp":2})", std::nullopt},
        ReadCase{"one_past_the_maximum", R"({"seq":18446744073709551616,"timestamp":2})", std::nullopt},
        ReadCase{"far_past_the_maximum", R"({"seq":99999999999999999999,"timestamp":2})", std::nullopt},
        ReadCase{"exponent", R"({"seq":1e3,"timestamp":2})", std::nullopt},
        ReadCase{"capital_exponent", R"({"seq":1E3,"timestamp":2})", std::nullopt},
        ReadCase{"seq_as_string", R"({"seq":"1","timestamp":2})", std::nullopt},
        ReadCase{"seq_as_bool", R"({"seq":true,"timestamp":2})", std::nullopt},
        ReadCase{"seq_as_null", R"({"seq":null,"timestamp":2})", std::nullopt},
        ReadCase{"negative_s_rx", R"({"seq":1,"timestamp":2,"s_rx":-1})", std::nullopt},
        ReadCase{"no_timestamp", R"({"seq":1})", std::nullopt}, ReadCase{"no_seq", R"({"timestamp":2})", std::nullopt},
        ReadCase{"key_in_capitals", R"({"SEQ":1,"timestamp":2})", std::nullopt},
        ReadCase{"duplicate_seq", R"({"seq":1,"seq":1,"timestamp":2})", std::nullopt},
        ReadCase{"duplicate_s_rx", R"({"seq":1,"timestamp":2,"s_rx":1,"s_rx":1})", std::nullopt},
        ReadCase{"duplicate_data", R"({"seq":1,"timestamp":2,"data":null,"data":"x"})", std::nullopt},
        ReadCase{"padding_as_number", R"({"seq":1,"timestamp":2,"data":5})", std::nullopt},
        ReadCase{"padding_as_object", R"({"seq":1,"timestamp":2,"data":{}})", std::nullopt},
        ReadCase{"text_after_the_object", "{\"seq\":1,\"timestamp\":2}x", std::nullopt},
        ReadCase{"form_feed_after_the_object", "{\"seq\":1,\"timestamp\":2}\f", std::nullopt},
        ReadCase{"nul_after_the_object", "{\"seq\":1,\"timestamp\":2}\0"s, std::nullopt},
        ReadCase{"two_objects", R"({"seq":1,"timestamp":2}{"seq":1,"timestamp":2})", std::nullopt},
        ReadCase{"trailing_comma", R"({"seq":1,"timestamp":2,})", std::nullopt},
        ReadCase{"missing_colon", R"({"seq" 1,"timestamp":2})", std::nullopt},
        ReadCase{"missing_comma", R"({"seq":1 "timestamp":2})", std::nullopt},
        ReadCase{"unquoted_key", R"({seq:1,"timestamp":2})", std::nullopt},
        ReadCase{"unclosed_object", R"({"seq":1,"timestamp":2)", std::nullopt},
        ReadCase{"extra_with_trailing_comma", R"({"seq":1,"timestamp":2,"x":[1,]})", std::nullopt},
        ReadCase{"extra_with_bad_literal", R"({"seq":1,"timestamp":2,"x":tru})", std::nullopt},
        ReadCase{"extra_with_leading_zero", R"({"seq":1,"timestamp":2,"x":01})", std::nullopt},
        ReadCase{"extra_with_bare_point", R"({"seq":1,"timestamp":2,"x":1.})", std::nullopt},
        ReadCase{"extra_object_without_value", R"({"seq":1,"timestamp":2,"x":{"a"}})", std::nullopt},
        ReadCase{"extra_with_bad_bracket", R"({"seq":1,"timestamp":2,"x":[}})", std::nullopt},
        ReadCase{"number", "1", std::nullopt}, ReadCase{"string", R"("seq")", std::nullopt},
        ReadCase{"null", "null", std::nullopt}, ReadCase{"empty_array", "[]", std::nullopt},
        ReadCase{"array_one", "[1]", std::nullopt}, ReadCase{"array_five", R"([1,2,3,"d",5])", std::nullopt},
        ReadCase{"array_with_string_timestamp", R"([1,"2"])", std::nullopt},
        ReadCase{"array_with_null_s_rx", "[1,2,null]", std::nullopt},
        ReadCase{"array_with_trailing_comma", "[1,2,]", std::nullopt},
        // Strings must be well-formed UTF-8 and well-formed JSON.
        ReadCase{"padding_byte_ff", "{\"seq\":1,\"timestamp\":2,\"data\":\"\xFF\"}", std::nullopt},
        ReadCase{"padding_overlong_form", "{\"seq\":1,\"timestamp\":2,\"data\":\"\xC0\xAF\"}", std::nullopt},
        ReadCase{"padding_encoded_surrogate", "{\"seq\":1,\"timestamp\":2,\"data\":\"\xED\xA0\x80\"}", std::nullopt},
        ReadCase{"padding_cut_sequence", "{\"seq\":1,\"timestamp\":2,\"data\":\"\xE2\x82\"}", std::nullopt},
        ReadCase{"padding_beyond_unicode", "{\"seq\":1,\"timestamp\":2,\"data\":\"\xF4\x90\x80\x80\"}", std::nullopt},
        ReadCase{"unknown_value_byte_ff", "{\"seq\":1,\"timestamp\":2,\"x\":\"\xFF\"}", std::nullopt},
        ReadCase{"key_byte_ff", "{\"seq\":1,\"timestamp\":2,\"\xFF\":0}", std::nullopt},
        ReadCase{"padding_raw_control_byte", "{\"seq\":1,\"timestamp\":2,\"data\":\"a\x01\"}", std::nullopt},
        ReadCase{"padding_raw_line_feed", "{\"seq\":1,\"timestamp\":2,\"data\":\"a\nb\"}", std::nullopt},
        ReadCase{"padding_lone_high_surrogate", R"({"seq":1,"timestamp":2,"data":"\ud800"})", std::nullopt},
        ReadCase{"padding_lone_low_surrogate", R"({"seq":1,"timestamp":2,"data":"\udc00"})", std::nullopt},
        ReadCase{"padding_high_surrogate_then_letter", R"({"seq":1,"timestamp":2,"data":"\ud800\u0041"})",
                 std::nullopt},
        ReadCase{"padding_high_surrogate_then_escape", R"({"seq":1,"timestamp":2,"data":"\ud800\n"})", std::nullopt},
        ReadCase{"padding_unknown_escape", R"({"seq":1,"timestamp":2,"data":"\x41"})", std::nullopt},
        ReadCase{"padding_bad_hex_digit", R"({"seq":1,"timestamp":2,"data":"\u00g1"})", std::nullopt},
        ReadCase{"padding_cut_escape", R"({"seq":1,"timestamp":2,"data":"\u00)", std::nullopt},
        ReadCase{"padding_unclosed_string", R"({"seq":1,"timestamp":2,"data":"abc)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The extra value sits under the unknown key "x", so the reader must skip it while still checking
// it.
std::string probe_with_extra(std::string_view extra) {
  return R"({"seq":1,"timestamp":2,"x":)" + std::string(extra) + "}";
}

TEST(ProbeReaderNesting, IsBoundedInsteadOfRecursive) {
  // The probe object is one level; the extra value may fill the rest.
  const std::size_t room = json::kMaxNesting - 1;
  // Exactly room brackets still parse; one more is refused, which shows the depth limit is
  // enforced.
  EXPECT_EQ(read_probe(probe_with_extra(std::string(room, '[') + std::string(room, ']'))), ping(1, 2));
  EXPECT_EQ(read_probe(probe_with_extra(std::string(room + 1, '[') + std::string(room + 1, ']'))), std::nullopt);
  const std::string objects = [&] {
    std::string text;
    for (std::size_t i = 0; i < room; ++i) text += R"({"k":)";
    text += "0";
    for (std::size_t i = 0; i < room; ++i) text += "}";
    return text;
  }();
  EXPECT_EQ(read_probe(probe_with_extra(objects)), ping(1, 2));

  // Hostile payloads of the largest size that reaches the reader.
  constexpr std::size_t kLargest = 65536;
  // 65,536 unclosed brackets must be refused without a recursion that deep.
  EXPECT_EQ(read_probe(std::string(kLargest, '[')), std::nullopt);
  EXPECT_EQ(read_probe(probe_with_extra(std::string(kLargest, '['))), std::nullopt);
  std::string open_objects;
  while (open_objects.size() < kLargest) open_objects += R"({"a":)";
  EXPECT_EQ(read_probe(probe_with_extra(open_objects)), std::nullopt);
}

TEST(ProbeReaderNesting, SkipsLargeExtraValues) {
  std::string extra = "[";
  // Each element is 25 bytes, so the extra value is about 100,000 bytes, larger than the hostile
  // payloads above. Its depth stays at five levels, so only its length is tested.
  for (int i = 0; i < 4000; ++i) extra += R"({"k":[1,2,{"s":"text"}]},)";
  extra += "0]";
  EXPECT_EQ(read_probe(probe_with_extra(extra)), ping(1, 2));
}

struct WriteCase {
  const char* name;
  PingMessage reply;
  std::string expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.expected); }

class ProbeReplyWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ProbeReplyWriter, WritesCompactJson) {
  std::string out;
  write_probe_reply(GetParam().reply, out);
  EXPECT_EQ(out, GetParam().expected);
  // What the server writes, its reader takes back unchanged.
  EXPECT_EQ(read_probe(out), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReplyWriter,
    ::testing::Values(
        WriteCase{"plain", ping(1, 2, 3), R"({"seq":1,"timestamp":2,"s_rx":3})"},
        WriteCase{"at_the_maximum", ping(kMax, kMax, kMax),
                  R"({"seq":18446744073709551615,"timestamp":18446744073709551615,"s_rx":18446744073709551615})"},
        WriteCase{"empty_padding", ping(0, 0, 1, ""), R"({"seq":0,"timestamp":0,"s_rx":1,"data":""})"},
        WriteCase{"quotes_and_backslashes", ping(7, 8, 9, "padding/\"quoted\"\\"),
                  R"({"seq":7,"timestamp":8,"s_rx":9,"data":"padding/\"quoted\"\\"})"},
        WriteCase{"short_escapes", ping(1, 2, 3, "\b\t\n\f\r"),
                  R"({"seq":1,"timestamp":2,"s_rx":3,"data":"\b\t\n\f\r"})"},
        WriteCase{"other_control_bytes", ping(1, 2, 3, "\0\x01\x0b\x1a\x1f\x7f"s),
                  "{\"seq\":1,\"timestamp\":2,\"s_rx\":3,\"data\":"
                  "\"\\u0000\\u0001\\u000b\\u001a\\u001f\x7f\"}"},
        WriteCase{"utf8_padding", ping(1, 2, 3, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
                  "{\"seq\":1,\"timestamp\":2,\"s_rx\":3,\"data\":\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeReply, CarriesDecodedPaddingAndTheCallersCount) {
  auto probe = read_probe(R"( {"seq":41,"timestamp":1700000000123,"s_rx":999,"data":"\u0041\u00e9\/","x":[1]} )");
  ASSERT_TRUE(probe.has_value());
  probe->s_rx = 3;
  std::string out;
  out.reserve(128);
  write_probe_reply(*probe, out);
  EXPECT_EQ(out, "{\"seq\":41,\"timestamp\":1700000000123,\"s_rx\":3,\"data\":\"A\xC3\xA9/\"}");
}

TEST(ProbeReply, RoundTripsEveryControlCharacter) {
  std::string data;
  // Every ASCII byte, NUL and DEL included, must survive writing and reading back.
  for (int c = 0; c < 0x80; ++c) data += static_cast<char>(c);
  const PingMessage reply = ping(1, 2, 3, data);
  std::string out;
  write_probe_reply(reply, out);
  EXPECT_EQ(read_probe(out), reply);
}

}  // namespace
}  // namespace tessaly
