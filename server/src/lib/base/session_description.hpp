#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// The WebRTC stack's description types, in its order.
enum class SdpType { Offer, Pranswer, Answer, Rollback, Unspecified };

// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type);
// Exact, case-sensitive.
std::optional<SdpType> sdp_type_from_name(std::string_view name);

struct SessionDescription {
  SdpType type;
  std::string sdp;
};

}  // namespace tessaly
