/*
 * Scans JSON text in place through a position in a string view, reading strings (unescaped into
 * UTF-8), unsigned integers and null, and skipping any value without building it. Objects and
 * arrays are walked by the caller: open consumes the bracket and raises the depth for a non-empty
 * container, read_member_key reads each key and its colon, and read_separator takes the comma or
 * closing bracket, lowering the depth on a close. Depth is capped at kMaxNesting. Every failure
 * records a message and the offset it happened at and returns false, so callers stop at the first
 * error; expect_end confirms nothing but whitespace follows.
 */
#include "json_scan.hpp"

#include "base/utf8.hpp"

#include <bitset>
#include <limits>

namespace tessaly::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers pass only scanned code points up to 0x10FFFF and never a lone surrogate. For example,
// U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) gives 0xC3 and 0x80|(0xE9&0x3F) gives 0xA9.
std::size_t encode_utf8(std::uint32_t code_point, char (&utf8)[4]) {
  if (code_point < 0x80) {
    utf8[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | (code_point >> 6));
    utf8[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    utf8[0] = static_cast<char>(0xE0 | (code_point >> 12));
    utf8[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  utf8[0] = static_cast<char>(0xF0 | (code_point >> 18));
  utf8[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  utf8[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  utf8[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Once set, the overflow flag stays set, so later pieces that would fit are never appended after a
// dropped one.
void Key::append(std::string_view piece) {
  // Comparing against the room left, rather than adding to size_, keeps the sum from wrapping.
  if (overflow_ || piece.size() > sizeof text_ - size_) {
    overflow_ = true;
    return;
  }
  piece.copy(text_ + size_, piece.size());
  size_ += piece.size();
}

void Scanner::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Returns false so that callers can return its result directly; the offset is wherever pos_ stands
// at the failure.
bool Scanner::fail(std::string_view why) {
  error_ = why;
  error_offset_ = pos_;
  return false;
}

template <class Sink>
bool Scanner::scan_string(Sink&& sink) {
  // Unescaped runs reach the sink as views into the text and each escape as its decoded bytes, so
  // the sink may see empty pieces: "a\nb" gives "a", a newline, then "b".
  if (peek() != '"') return fail(pos_ == text_.size() ? "EOF while parsing a value" : "expected a string");
  std::size_t run = ++pos_;
  for (;;) {
    if (pos_ == text_.size()) return fail("EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      sink(text_.substr(run, pos_ - run));
      ++pos_;
      return true;
    }
    if (byte == '\\') {
      sink(text_.substr(run, pos_ - run));
      char utf8[4];
      std::size_t length;
      if (!scan_escape(utf8, length)) return false;
      sink(std::string_view(utf8, length));
      run = pos_;
    } else if (byte < 0x20) {
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (byte < 0x80) {
      ++pos_;
    } else {
      // Bytes from 0x80 up must start a valid sequence; a length of zero counts as invalid, and a
      // valid one is skipped whole.
      const std::size_t length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return fail("invalid unicode code point");
      pos_ += length;
    }
  }
}

bool Scanner::scan_hex4(std::uint32_t& unit) {
  unit = 0;
  // On a bad digit pos_ is left on it, so the error offset points at that character.
  for (int i = 0; i < 4; ++i, ++pos_) {
    if (pos_ == text_.size()) return fail("EOF while parsing a string");
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) return fail("invalid escape");
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool Scanner::scan_escape(char (&utf8)[4], std::size_t& length) {
  // pos_ starts on the backslash; after this step it is on the escape letter, and the switch moves
  // past it.
  if (++pos_ == text_.size()) return fail("EOF while parsing a string");
  length = 1;
  switch (text_[pos_++]) {
    case '"': utf8[0] = '"'; return true;
    case '\\': utf8[0] = '\\'; return true;
    case '/': utf8[0] = '/'; return true;
    case 'b': utf8[0] = '\b'; return true;
    case 'f': utf8[0] = '\f'; return true;
    case 'n': utf8[0] = '\n'; return true;
    case 'r': utf8[0] = '\r'; return true;
    case 't': utf8[0] = '\t'; return true;
    case 'u': break;
    // Steps back so the error offset names the unknown escape letter.
    default: --pos_; return fail("invalid escape");
  }
  std::uint32_t unit;
  if (!scan_hex4(unit)) return false;
  std::uint32_t code_point = unit;
  if (is_high_surrogate(unit)) {
    std::uint32_t low;
    if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate in hex escape");
    pos_ += 2;
    if (!scan_hex4(low)) return false;
    if (!is_low_surrogate(low)) return fail("lone surrogate in hex escape");
    code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  } else if (is_low_surrogate(unit)) {
    return fail("lone surrogate in hex escape");
  }
  length = encode_utf8(code_point, utf8);
  return true;
}

bool Scanner::read_string(std::string& out) {
  return scan_string([&out](std::string_view piece) { out.append(piece); });
}

bool Scanner::read_u64(std::uint64_t& out) {
  if (!is_digit(peek())) {
    return fail(pos_ == text_.size() ? "EOF while parsing a value" : "expected an unsigned integer");
  }
  std::uint64_t value = 0;
  // A lone 0 is read, but a leading zero before further digits, as in "01", fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (is_digit(peek())) return fail("invalid number");
  } else {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (; is_digit(peek()); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // value*10+digit stays within range exactly when value <= (max-digit)/10. At value
      // 1844674407370955161, digit 5 gives exactly the maximum, while digit 6 fails, since
      // (max-6)/10 is 1844674407370955160.
      if (value > (max - digit) / 10) return fail("number out of range");
      value = value * 10 + digit;
    }
  }
  const char next = peek();
  // A fraction or exponent fails rather than being cut off; a leading minus already failed the
  // first digit check.
  if (next == '.' || next == 'e' || next == 'E') return fail("expected an unsigned integer");
  out = value;
  return true;
}

bool Scanner::skip_word(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("expected value");
  pos_ += word.size();
  return true;
}

bool Scanner::read_null() { return skip_word("null"); }

// Follows the JSON number grammar, so "-", "1." and "1e" each fail where the digits should start.
bool Scanner::skip_number() {
  const auto digits = [this] {
    if (!is_digit(peek())) return fail("invalid number");
    while (is_digit(peek())) ++pos_;
    return true;
  };
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail("invalid number");
  } else if (!digits()) {
    return false;
  }
  if (peek() == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!digits()) return false;
  }
  return true;
}

bool Scanner::skip_scalar() {
  switch (peek()) {
    case '"': return scan_string([](std::string_view) {});
    case 't': return skip_word("true");
    case 'f': return skip_word("false");
    case 'n': return skip_word("null");
    case '-': return skip_number();
    default:
      if (is_digit(peek())) return skip_number();
      return fail(pos_ == text_.size() ? "EOF while parsing a value" : "expected value");
  }
}

bool Scanner::open(char bracket, bool& empty) {
  if (peek() != bracket) return fail(pos_ == text_.size() ? "EOF while parsing a value" : "expected value");
  // Checked before the bracket is consumed, so even an empty container fails at the limit, and the
  // offset points at the bracket.
  if (depth_ == kMaxNesting) return fail("recursion limit exceeded");
  ++pos_;
  skip_whitespace();
  // An empty container is consumed whole and leaves the depth unchanged, so no separator is read
  // for it.
  empty = peek() == (bracket == '{' ? '}' : ']');
  if (empty) {
    ++pos_;
  } else {
    ++depth_;
  }
  return true;
}

bool Scanner::read_member_key(Key& key) {
  skip_whitespace();
  if (peek() != '"') return fail(pos_ == text_.size() ? "EOF while parsing an object" : "key must be a string");
  if (!scan_string([&key](std::string_view piece) { key.append(piece); })) return false;
  skip_whitespace();
  if (peek() != ':') return fail(pos_ == text_.size() ? "EOF while parsing an object" : "expected `:`");
  ++pos_;
  skip_whitespace();
  return true;
}

bool Scanner::read_separator(bool in_object, bool& more) {
  skip_whitespace();
  const char c = peek();
  if (c == ',' || c == (in_object ? '}' : ']')) {
    more = c == ',';
    // Only a closing bracket lowers the depth, balancing the rise in open.
    if (!more) --depth_;
    ++pos_;
    return true;
  }
  if (pos_ == text_.size()) return fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
  return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
}

// Walks nested values in a loop instead of recursing, stopping when the depth returns to where it
// started. Keys go into a throwaway Key, and pos_ ends just past the value, with no trailing
// whitespace skipped.
bool Scanner::skip_value() {
  // One bit per open container: set for an object, clear for an array.
  std::bitset<kMaxNesting> in_object;
  const std::size_t outer_depth = depth_;
  for (;;) {
    const char c = peek();
    bool value_ended = true;
    if (c == '{' || c == '[') {
      bool empty;
      if (!open(c, empty)) return false;
      if (!empty) {
        // Indexed by absolute depth, which open keeps at or below kMaxNesting, so the index stays
        // inside the bitset.
        in_object[depth_ - 1] = c == '{';
        value_ended = false;
        Key key;
        if (c == '{' && !read_member_key(key)) return false;
      }
    } else if (!skip_scalar()) {
      return false;
    }
    // Close every container that ends here, up to one that goes on.
    while (value_ended && depth_ > outer_depth) {
      const bool object = in_object[depth_ - 1];
      bool more;
      if (!read_separator(object, more)) return false;
      if (more) {
        value_ended = false;
        Key key;
        if (object && !read_member_key(key)) return false;
      }
    }
    if (value_ended) return true;
    skip_whitespace();
  }
}

bool Scanner::expect_end() {
  skip_whitespace();
  // fail returns false, so this is true only when the text is used up.
  return pos_ == text_.size() || fail("trailing characters");
}

}  // namespace tessaly::json
