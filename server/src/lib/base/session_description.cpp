/*
 * Maps SdpType values to their names and back through one shared table, so both directions stay in
 * step.
 */
#include "base/session_description.hpp"

#include <array>
#include <utility>

namespace tessaly {
namespace {

constexpr std::array<std::pair<SdpType, std::string_view>, 5> kNames{{
    {SdpType::Offer, "offer"},
    {SdpType::Pranswer, "pranswer"},
    {SdpType::Answer, "answer"},
    {SdpType::Rollback, "rollback"},
    {SdpType::Unspecified, "Unspecified"},
}};

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  for (const auto& [t, name] : kNames) {
    if (t == type) return name;
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to SdpType.
  return "Unspecified";
}

std::optional<SdpType> sdp_type_from_name(std::string_view name) {
  for (const auto& [t, n] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

}  // namespace tessaly
