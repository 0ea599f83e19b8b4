#pragma once

#include <cstddef>
#include <string_view>

namespace tessaly {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The byte length of the well-formed UTF-8 sequence that begins `text`, or 0
// when `text` is empty or does not begin with one.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace tessaly
