#pragma once
// A strict RFC 8259 scanner for the small records that arrive from outside.
// Record readers pull tokens straight from the text in one pass; the scanner
// allocates nothing of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly::json {

// Containers nested deeper than this make the text invalid, so a hostile
// "[[[[..." costs neither stack nor heap.
inline constexpr std::size_t kMaxNesting = 128;

// A decoded object key, kept only as far as a record's own key names need;
// a longer key is still checked in full but matches no name.
class Key {
 public:
  bool is(std::string_view name) const { return !overflow_ && std::string_view(text_, size_) == name; }
  void append(std::string_view piece);

 private:
  char text_[16];
  std::size_t size_ = 0;
  bool overflow_ = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  // The next byte, or '\0' at the end.
  char peek() const { return pos_ == text_.size() ? '\0' : text_[pos_]; }
  void skip_whitespace();

  // Each reader below expects its token at the cursor (white space already
  // skipped) and leaves the cursor right after it. On failure it returns
  // false and records why.

  // Appends the decoded text of a string token to `out`.
  bool read_string(std::string& out);
  // An integer token without sign, fraction or exponent, up to 2^64 - 1.
  bool read_u64(std::uint64_t& out);
  bool read_null();
  // Any JSON value, checked and dropped.
  bool skip_value();
  // Walks the object at the cursor, calling `on_member(const Key&)` with the
  // cursor on each member's value; the callback consumes the value or returns
  // false to stop.
  template <class OnMember>
  bool read_object(OnMember&& on_member);
  // Walks the array at the cursor, calling `on_element(std::size_t index)`
  // with the cursor on each element, in the same way.
  template <class OnElement>
  bool read_array(OnElement&& on_element);
  // Only white space may follow the record.
  bool expect_end();

  // Why the last read failed (static text) and the byte offset where it did.
  std::string_view error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  template <class Sink>
  bool scan_string(Sink&& sink);
  // Decodes the escape at the cursor (on its backslash) into UTF-8.
  bool scan_escape(char (&utf8)[4], std::size_t& length);
  bool scan_hex4(std::uint32_t& unit);
  bool skip_scalar();
  bool skip_number();
  bool skip_word(std::string_view word);
  // Reads `"key"` and the colon after it, leaving the cursor on the value.
  bool read_member_key(Key& key);
  // After a member or element: true in `more` on a comma, false on the closer.
  // Opening and closing keep `depth_`.
  bool read_separator(bool in_object, bool& more);
  bool open(char bracket, bool& empty);
  bool fail(std::string_view why);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Containers open around the cursor.
  std::size_t depth_ = 0;
  std::string_view error_;
  std::size_t error_offset_ = 0;
};

template <class OnMember>
bool Scanner::read_object(OnMember&& on_member) {
  bool empty;
  if (!open('{', empty)) return false;
  for (bool more = !empty; more;) {
    Key key;
    if (!read_member_key(key) || !on_member(static_cast<const Key&>(key))) return false;
    if (!read_separator(true, more)) return false;
  }
  return true;
}

template <class OnElement>
bool Scanner::read_array(OnElement&& on_element) {
  bool empty;
  if (!open('[', empty)) return false;
  bool more = !empty;
  for (std::size_t index = 0; more; ++index) {
    skip_whitespace();
    if (!on_element(index)) return false;
    if (!read_separator(false, more)) return false;
  }
  return true;
}

}  // namespace tessaly::json
