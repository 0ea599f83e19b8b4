#pragma once
// The body of POST /webrtc/offer (`OfferRequest`) and its reply (`OfferResponse`).

#include "session_description.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace tessaly {

// A refused body, as the HTTP reply that says so.
struct OfferBodyError {
  unsigned status;   // 400: not well-formed JSON; 422: well-formed but no OfferRequest
  std::string text;  // the reply body, its fixed prefix included
};

// The offer's session description from a body holding {"sdp": {"type", "sdp"}}
// or its positional forms: [description] and a description as [type, sdp].
tl::expected<SessionDescription, OfferBodyError> read_offer_request(std::string_view body);

// {"sdp":{"type":..,"sdp":..},"pc_id":..} without white space.
std::string write_offer_response(const SessionDescription& answer, std::string_view pc_id);

}  // namespace tessaly
