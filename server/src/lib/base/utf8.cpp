/*
 * Validates UTF-8 one sequence at a time: the lead byte fixes the length and the allowed range of
 * the second byte, which rejects overlong forms, surrogates and values past U+10FFFF.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace tessaly {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t continuation;
  std::uint8_t min_second = 0x80, max_second = 0xBF;
  // Lead bytes 0xC0 and 0xC1 fall through to the rejecting branch, since they could only begin
  // overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) min_second = 0xA0;  // overlong
    if (lead == 0xED) max_second = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) min_second = 0x90;  // overlong
    if (lead == 0xF4) max_second = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Too short to hold every continuation byte: lead 0xE2 with only two bytes in all returns 0.
  if (text.size() <= continuation) return 0;
  if (p[1] < min_second || p[1] > max_second) return 0;
  for (std::size_t i = 2; i <= continuation; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return continuation + 1;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace tessaly
