/*
 * Parses the strict unsigned decimal forms of the settings into 64- or 16-bit values, each through
 * one bounded routine that tells empty text, a stray character and a value beyond the target's
 * maximum apart.
 */
#include "number_forms.hpp"

#include <algorithm>
#include <limits>

namespace tessaly {
namespace {

tl::expected<std::uint64_t, NumberFormError> parse_bounded(std::string_view text, std::uint64_t max) {
  if (text.empty()) return tl::unexpected(NumberFormError::Empty);
  // Only one "+" is dropped, so "+" alone is an InvalidDigit rather than Empty, and "++1" fails on
  // its second "+".
  if (text.front() == '+') text.remove_prefix(1);
  // Every character is looked at before the value, so "99999x" is a bad digit, not an overflow.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::unexpected(NumberFormError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps: with max 65535 and value 6553, digit 6 gives
    // (65535 - 6) / 10 = 6552, and "65536" is TooLarge.
    if (value > (max - digit) / 10) return tl::unexpected(NumberFormError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view describe(NumberFormError error) {
  switch (error) {
    case NumberFormError::Empty: return "cannot parse integer from empty string";
    case NumberFormError::InvalidDigit: return "invalid digit found in string";
    case NumberFormError::TooLarge: return "number too large to fit in target type";
  }
  return "";
}

tl::expected<std::uint64_t, NumberFormError> parse_u64(std::string_view text) {
  return parse_bounded(text, std::numeric_limits<std::uint64_t>::max());
}

tl::expected<std::uint16_t, NumberFormError> parse_u16(std::string_view text) {
  // The cast keeps every value, as anything above 65535 was refused already.
  return parse_bounded(text, std::numeric_limits<std::uint16_t>::max()).map([](std::uint64_t v) {
    return static_cast<std::uint16_t>(v);
  });
}

}  // namespace tessaly
