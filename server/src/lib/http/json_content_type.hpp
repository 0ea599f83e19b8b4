#pragma once

#include <optional>
#include <string_view>

namespace tessaly::http {

inline constexpr std::string_view kJsonContentTypeRejection = "Expected request with `Content-Type: application/json`";

// True for a well-formed media type `application/json` or `application/*+json`,
// parameters allowed, letters compared without regard to case.
bool is_json_content_type(std::optional<std::string_view> header_value);

}  // namespace tessaly::http
