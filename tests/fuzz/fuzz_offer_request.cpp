// The body reader of POST /webrtc/offer on arbitrary bodies: every body gets
// either the offer or a refusal with the right status and prefix, refusal
// texts are valid UTF-8 (they go out as text/plain; charset=utf-8), 400 means
// exactly "not JSON", and an accepted description survives the answer writer.

#include "fuzz_check.hpp"
#include "json_oracle.hpp"

#include "base/utf8.hpp"
#include "offer_request.hpp"

namespace {

using namespace tessaly;
using fuzz::require;

constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::as_text(data, size);
  const auto offer = read_offer_request(body);
  const auto judged = fuzz::nlohmann_says_json(body);

  if (offer) {
    if (judged) require(*judged, "an accepted body is JSON");
    const auto written = write_offer_response(*offer, "00000000-0000-4000-8000-000000000000");
    require(is_valid_utf8(written), "the answer body is valid UTF-8");
    const auto back = read_offer_request(written);
    require(back.has_value(), "the answer body reads back as a request");
    require(back->type == offer->type && back->sdp == offer->sdp, "the description survives the writer");
    return 0;
  }

  const auto& refusal = offer.error();
  require(is_valid_utf8(refusal.text), "a refusal text is valid UTF-8");
  if (refusal.status == 400) {
    require(refusal.text.starts_with(kSyntaxPrefix), "a syntax refusal has its prefix");
    if (judged) require(!*judged, "only a body that is not JSON gets 400");
  } else {
    require(refusal.status == 422, "a refusal is 400 or 422");
    require(refusal.text.starts_with(kShapePrefix), "a shape refusal has its prefix");
    if (judged) require(*judged, "a body that is JSON never gets 400");
  }
  return 0;
}
