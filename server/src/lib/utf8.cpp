/*
 * Walks the text one sequence at a time, taking each sequence's length and allowed second-byte
 * range from its lead byte, and fails at the first bad byte.
 */
#include "utf8.hpp"

#include <cstdint>

namespace tessaly {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int continuation;
    std::uint8_t min_second = 0x80, max_second = 0xBF;
    // 0xC0 and 0xC1 fall to the final else, since they could only start overlong two-byte forms.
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
      return false;
    }
    // Fails when fewer than `continuation` bytes follow the lead, such as "\xE2\x82" at the end.
    if (end - p <= continuation) return false;
    if (p[1] < min_second || p[1] > max_second) return false;
    for (int i = 2; i <= continuation; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += continuation + 1;
  }
  return true;
}

}  // namespace tessaly
