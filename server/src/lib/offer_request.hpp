#pragma once
// The body of POST /webrtc/offer, read into the offer's session description,
// and its reply written from the answer and the `pc_id`; neither has a type of
// its own.

#include "base/session_description.hpp"
#include "offer_error.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace tessaly {

// The offer's session description from a body holding {"sdp": {"type", "sdp"}}
// or its positional forms: [description] and a description as [type, sdp].
// A refusal is 400 for a body that is not well-formed JSON and 422 for one that
// holds no such record, its text led by a fixed prefix for each.
tl::expected<SessionDescription, OfferError> read_offer_request(std::string_view body);

// {"sdp":{"type":..,"sdp":..},"pc_id":..} without white space.
std::string write_offer_response(const SessionDescription& answer, std::string_view pc_id);

}  // namespace tessaly
