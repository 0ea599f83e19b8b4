#pragma once
// Compact JSON output for the records the server sends.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::json {

// Appends `text` (UTF-8) as a JSON string: quotation mark and reverse solidus
// backslashed, U+0000..U+001F as \b \t \n \f \r or \u00xx, everything else,
// the solidus included, unchanged.
void append_string(std::string& out, std::string_view text);

// Plain decimal.
void append_u64(std::string& out, std::uint64_t value);

}  // namespace tessaly::json
