#include "log/outside_text.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

namespace tessaly::log {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// U+0080 to U+009F: terminals that honour 8-bit controls read U+009B as CSI.
bool is_c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) < 0xa0;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
}

// Appends the escaped form of the first character of `text` (one byte when
// it does not begin a well-formed sequence) unless that would take `out`
// past `limit`; the number of bytes of `text` consumed, 0 when it did not fit.
std::size_t append_one(std::string& out, std::string_view text, std::size_t limit) {
  const auto length = utf8_sequence_length(text);
  const auto sequence = text.substr(0, length == 0 ? 1 : length);
  const bool raw =
      length > 1 ? !is_c1_control(sequence) : length == 1 && !is_control(static_cast<unsigned char>(text[0]));
  const auto size = raw ? sequence.size() : 4 * sequence.size();
  if (out.size() + size > limit) return 0;
  if (raw) {
    out += sequence;
  } else {
    append_escaped(out, sequence);
  }
  return sequence.size();
}

}  // namespace

std::string outside_text(std::string_view text, std::size_t limit) {
  std::string out;
  while (!text.empty()) {
    const auto taken = append_one(out, text, limit);
    if (taken == 0) break;
    text.remove_prefix(taken);
  }
  if (!text.empty()) fmt::format_to(std::back_inserter(out), "...[{} bytes cut]", text.size());
  return out;
}

}  // namespace tessaly::log
