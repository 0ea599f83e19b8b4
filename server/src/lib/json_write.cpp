/*
 * Writes JSON text by appending to a caller's string. append_string copies each run of plain bytes
 * with one append and sends only control bytes, quotation marks and backslashes through
 * append_escape. append_u64 formats through std::to_chars into a stack buffer.
 */
#include "json_write.hpp"

#include <charconv>

namespace tessaly::json {
namespace {

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // `run` marks the first byte not yet copied; after an escape it moves past the escaped byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text, run, i - run);
    append_escape(out, byte);
    run = i + 1;
  }
  out.append(text, run);
  out += '"';
}

void append_u64(std::string& out, std::uint64_t value) {
  // Twenty digits hold 18446744073709551615, the largest uint64_t, so to_chars always has room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace tessaly::json
