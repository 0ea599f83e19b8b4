#pragma once
// The strict decimal forms of the settings: an optional "+", then one or more
// digits, nothing else. Leading zeros are fine.

#include <tl/expected.hpp>

#include <cstdint>
#include <string_view>

namespace tessaly {

enum class NumberFormError { Empty, InvalidDigit, TooLarge };

// The reason as shown in a settings error.
std::string_view describe(NumberFormError error);

tl::expected<std::uint64_t, NumberFormError> parse_u64(std::string_view text);
tl::expected<std::uint16_t, NumberFormError> parse_u16(std::string_view text);

}  // namespace tessaly
