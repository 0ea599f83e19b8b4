/*
 * Tests read_offer_request, which turns a request body into a session description or a refusal,
 * and write_offer_response, which writes the reply. Accepted bodies are checked for type and sdp.
 * A refusal carries a status and a text: 400 with the syntax prefix for a malformed body, 422 with
 * the shape prefix for well-formed JSON of the wrong shape, each followed by a description ending
 * in a line and column. A cross-check against nlohmann::json keeps the 400 cases honest, and the
 * writer's output is read back through the reader.
 */
#include "offer_request.hpp"

#include "case_name.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tessaly {
namespace {

// Exactly one of these prefixes starts every refusal text, chosen by status.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShape = "Failed to deserialize the JSON body into the target type: ";

struct AcceptCase {
  std::string body;
  SdpType type;
  std::string sdp;
};

// Gives gtest a printer, so failing cases show the body as a string.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.body); }

class OfferRequestAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(OfferRequestAccepts, TheOffersTypeAndSdp) {
  const auto offer = read_offer_request(GetParam().body);
  // The streamed message is evaluated only when the assertion fails, so error() is read only when
  // there is no value.
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  EXPECT_EQ(offer->type, GetParam().type);
  EXPECT_EQ(offer->sdp, GetParam().sdp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfferRequestAccepts,
    ::testing::Values(
        AcceptCase{R"({"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})", SdpType::Offer,
                   "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"},
        AcceptCase{R"({"sdp":{"sdp":"x","type":"answer"}})", SdpType::Answer, "x"},
        AcceptCase{R"({"sdp":{"type":"pranswer","sdp":""}})", SdpType::Pranswer, ""},
        AcceptCase{R"({"sdp":{"type":"Unspecified","sdp":"x"}})", SdpType::Unspecified, "x"},
        // Skipped values are only checked, never worked out.
        AcceptCase{R"({"n":1e400,"sdp":{"type":"offer","sdp":"x","m":-1e999}})", SdpType::Offer, "x"},
        AcceptCase{R"({"extra":[1,{"a":2}],"sdp":{"type":"offer","sdp":"x","candidates":null},"more":"y"})",
                   SdpType::Offer, "x"},
        AcceptCase{R"({"\u0073dp":{"typ\u0065":"offer","sdp":"\u0041\/"}})", SdpType::Offer, "A/"},
        AcceptCase{" \n{ \"sdp\" : { \"type\" : \"offer\" , \"sdp\" : \"x\" } }\r\n\t", SdpType::Offer, "x"},
        AcceptCase{R"([{"type":"offer","sdp":"x"}])", SdpType::Offer, "x"},
        AcceptCase{R"({"sdp":["rollback","x"]})", SdpType::Rollback, "x"},
        AcceptCase{R"([["offer","x"]])", SdpType::Offer, "x"}),
    testing::NamedBy<&AcceptCase::body>());

// status is 400 or 422 in these tables; the test picks the prefix from it.
struct RefuseCase {
  std::string body;
  unsigned status;
  std::string description;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.body); }

class OfferRequestRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(OfferRequestRefuses, WithTheStatusAndText) {
  const auto offer = read_offer_request(GetParam().body);
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error().status, GetParam().status);
  // Any status other than 400 is checked against the shape prefix.
  const std::string_view prefix = GetParam().status == 400 ? kSyntax : kShape;
  EXPECT_EQ(offer.error().text, std::string(prefix) + GetParam().description);
}

// Positions are counted from 1. An unexpected character is reported at its own column: in
// `{"sdp":{"type":"offer","sdp":"x"}} x` the x is column 36. End of input is reported one past the
// last character, so the 7-byte `{"sdp":` gives column 8. With 200 opening brackets the fault is
// at column 129, so 128 levels of nesting are read. In `{"sdp":1} x` the shape fault comes first,
// but the trailing x still makes it a 400.
INSTANTIATE_TEST_SUITE_P(
    NotWellFormed, OfferRequestRefuses,
    ::testing::Values(
        RefuseCase{"", 400, "EOF while parsing a value at line 1 column 1"},
        RefuseCase{" \n ", 400, "EOF while parsing a value at line 2 column 2"},
        RefuseCase{R"({"sdp":)", 400, "EOF while parsing a value at line 1 column 8"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"})", 400, "EOF while parsing an object at line 1 column 34"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"}} x)", 400, "trailing characters at line 1 column 36"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"}}{})", 400, "trailing characters at line 1 column 35"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"},})", 400, "key must be a string at line 1 column 35"},
        RefuseCase{R"({"sdp" {"type":"offer","sdp":"x"}})", 400, "expected `:` at line 1 column 8"},
        RefuseCase{R"({"sdp":{"type":"offer" "sdp":"x"}})", 400, "expected `,` or `}` at line 1 column 24"},
        RefuseCase{R"([{"type":"offer","sdp":"x"} 1])", 400, "expected `,` or `]` at line 1 column 29"},
        RefuseCase{"{\n  \"sdp\": tru\n}", 400, "expected value at line 2 column 10"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x\q"}})", 400, "invalid escape at line 1 column 33"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"\udd00"}})", 400,
                   "lone surrogate in hex escape at line 1 column 37"},
        RefuseCase{"{\"sdp\":{\"type\":\"offer\",\"sdp\":\"v=0\xC3\"}}", 400,
                   "invalid unicode code point at line 1 column 34"},
        RefuseCase{"{\"sdp\":{\"type\":\"offer\",\"sdp\":\"v=0\r\n\"}}", 400,
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 34"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"},"n":-01})", 400, "invalid number at line 1 column 41"},
        RefuseCase{std::string(200, '[') + std::string(200, ']'), 400, "recursion limit exceeded at line 1 column 129"},
        // A wrong shape early on still counts as malformed when the body is.
        RefuseCase{R"({"sdp":1} x)", 400, "trailing characters at line 1 column 11"},
        RefuseCase{R"({"sdp":{"type":"Offer","sdp":"x"}, )", 400, "EOF while parsing an object at line 1 column 36"}),
    testing::NamedBy<&RefuseCase::description>());

// Field and variant names are case-sensitive, so "SDP" is a missing field. A missing field is
// reported just past the closing brace, so "{}" gives column 3. The top-level array must hold
// exactly 1 element and a description array exactly 2. Numbers are quoted as written, even 400
// nines.
INSTANTIATE_TEST_SUITE_P(
    WrongShape, OfferRequestRefuses,
    ::testing::Values(
        RefuseCase{"1", 422, "invalid type: integer `1`, expected struct OfferRequest at line 1 column 2"},
        RefuseCase{R"("x\"y")", 422, R"(invalid type: string "x\"y", expected struct OfferRequest at line 1 column 7)"},
        RefuseCase{"null", 422, "invalid type: null, expected struct OfferRequest at line 1 column 5"},
        RefuseCase{"[]", 422, "invalid length 0, expected struct OfferRequest with 1 element at line 1 column 3"},
        RefuseCase{R"([["offer","x"],["offer","x"]])", 422,
                   "invalid length 2, expected struct OfferRequest with 1 element at line 1 column 30"},
        RefuseCase{"{}", 422, "missing field `sdp` at line 1 column 3"},
        RefuseCase{R"({"SDP":{"type":"offer","sdp":"x"}})", 422, "missing field `sdp` at line 1 column 35"},
        RefuseCase{R"({"sdp":{"type":"offer"}})", 422, "missing field `sdp` at line 1 column 24"},
        RefuseCase{R"({"sdp":{"sdp":"x"}})", 422, "missing field `type` at line 1 column 19"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x"},"sdp":{"type":"offer","sdp":"x"}})", 422,
                   "duplicate field `sdp` at line 1 column 41"},
        RefuseCase{R"({"sdp":{"type":"offer","type":"offer","sdp":"x"}})", 422,
                   "duplicate field `type` at line 1 column 31"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":"x","sdp":"y"}})", 422, "duplicate field `sdp` at line 1 column 40"},
        RefuseCase{R"({"sdp":{"type":"Offer","sdp":"x"}})", 422,
                   "unknown variant `Offer`, expected one of `offer`, `pranswer`, `answer`, `rollback`, "
                   "`Unspecified` at line 1 column 23"},
        RefuseCase{R"({"sdp":{"type":"","sdp":"x"}})", 422,
                   "unknown variant ``, expected one of `offer`, `pranswer`, `answer`, `rollback`, "
                   "`Unspecified` at line 1 column 18"},
        RefuseCase{R"({"sdp":{"type":1.5,"sdp":"x"}})", 422,
                   "invalid type: floating point `1.5`, expected a string at line 1 column 19"},
        RefuseCase{R"({"sdp":{"type":"offer","sdp":["v=0"]}})", 422,
                   "invalid type: sequence, expected a string at line 1 column 37"},
        RefuseCase{R"({"sdp":true})", 422,
                   "invalid type: boolean `true`, expected struct SessionDescription at line 1 column 12"},
        RefuseCase{R"({"sdp":"v=0"})", 422,
                   R"(invalid type: string "v=0", expected struct SessionDescription at line 1 column 13)"},
        RefuseCase{R"({"sdp":["offer"]})", 422,
                   "invalid length 1, expected struct SessionDescription with 2 elements at line 1 column 17"},
        RefuseCase{R"({"sdp":["offer","x",{}]})", 422,
                   "invalid length 3, expected struct SessionDescription with 2 elements at line 1 column 24"},
        RefuseCase{R"([{"type":"offer","sdp":{}}])", 422, "invalid type: map, expected a string at line 1 column 26"},
        // A number is the wrong type as it is written, however far beyond a double it goes.
        RefuseCase{R"({"sdp":1e400})", 422,
                   "invalid type: floating point `1e400`, expected struct SessionDescription at line 1 column 13"},
        RefuseCase{R"({"sdp":{"type":-1e999,"sdp":"x"}})", 422,
                   "invalid type: floating point `-1e999`, expected a string at line 1 column 22"},
        RefuseCase{R"([["offer",)" + std::string(400, '9') + "]]", 422,
                   "invalid type: integer `" + std::string(400, '9') + "`, expected a string at line 1 column 411"},
        // Shape faults are reported where they occur, on any line.
        RefuseCase{"{\n  \"sdp\": {\n    \"type\": -7\n  }\n}", 422,
                   "invalid type: integer `-7`, expected a string at line 3 column 15"}),
    testing::NamedBy<&RefuseCase::description>());

// The independent reader's syntax faults; a number beyond its range is a
// limit of that reader, not a fault of the text.
bool has_syntax_fault(const std::string& body) {
  // A parse_error marks a syntax fault. out_of_range is what nlohmann::json throws for a number
  // beyond a double, such as 1e400; that is a limit of this reader, so it counts as no fault.
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(body);
    return false;
  } catch (const nlohmann::json::parse_error&) {
    return true;
  } catch (const nlohmann::json::out_of_range&) {
    return false;
  }
}

TEST(OfferRequestSyntax, AgreesWithAnIndependentJsonReader) {
  // The bodies cover valid and invalid number forms, a surrogate pair against the same pair
  // reversed, a whole four-byte letter against a truncated one, and DEL, which may stand raw in a
  // string, against a raw tab. They also cover \v outside a string, which is not JSON whitespace,
  // single-quoted keys, and misplaced brackets.
  const std::string bodies[] = {
      R"({"sdp":1e400})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":-1e999})",
      R"({"sdp":{"type":"offer","sdp":"x"}})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":[1e5, -0.5E-3, 0, true, false, null, {}, [], ""]})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":1.e5})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":+1})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":.5})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":1e})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":NaN})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":[,]})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":"\ud83d\ude00"})",
      R"({"sdp":{"type":"offer","sdp":"x"}, "n":"\ude00\ud83d"})",
      "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"x\"}, \"n\":\"\xF0\x9F\x98\x80\"}",
      "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"x\"}, \"n\":\"\xF0\x9F\x98\"}",
      "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"x\"}, \"n\":\"\x7F\"}",
      "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"x\"}, \"n\":\"\t\"}",
      "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"x\"}\v}",
      R"({"sdp":{"type":"offer","sdp":"x"}, 'n':1})",
      R"([{"type":"offer","sdp":"x"}] [])",
      R"({"sdp":["offer","x"]]})",
  };
  for (const auto& body : bodies) {
    const auto offer = read_offer_request(body);
    // Only a 400 counts as malformed. Acceptance and a 422 both count as no syntax fault, which is
    // what the reader reports for `{"sdp":1e400}`.
    const bool malformed = !offer && offer.error().status == 400;
    EXPECT_EQ(malformed, has_syntax_fault(body)) << body;
  }
}

TEST(OfferResponseWriter, WritesCompactJsonWithEscapedSdp) {
  // The SDP holds CRLF, double quotes, a backslash and a slash, to show which characters the
  // writer escapes; the expected text leaves '/' unescaped.
  const SessionDescription answer{SdpType::Answer,
                                  "v=0\r\no=- 46 2 IN IP4 127.0.0.1\r\na=msid-semantic: WMS \"x\\y\"/z\r\n"};
  const std::string pc_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string out = write_offer_response(answer, pc_id);
  // The output is compact, with sdp written before pc_id.
  EXPECT_EQ(
      out,
      R"({"sdp":{"type":"answer","sdp":"v=0\r\no=- 46 2 IN IP4 127.0.0.1\r\na=msid-semantic: WMS \"x\\y\"/z\r\n"},)"
      R"("pc_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  const auto parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["sdp"]["type"], "answer");
  EXPECT_EQ(parsed["sdp"]["sdp"], answer.sdp);
  EXPECT_EQ(parsed["pc_id"], pc_id);
  // The reply's description reads back through the offer reader.
  const auto back = read_offer_request(out);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(back->type, SdpType::Answer);
  EXPECT_EQ(back->sdp, answer.sdp);
}

}  // namespace
}  // namespace tessaly
