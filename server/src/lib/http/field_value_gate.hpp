#pragma once
// Field values with control bytes, on their way to the request parser.
//
// The parser refuses a request when a field value holds a control byte
// other than the tab. Outside the fields that frame the message such bytes
// do no harm, and a route has to see such a value to disregard it. So a
// field line holding one is kept from the parser until the whole header has
// arrived; then each such byte is shown to the parser as a stand-in, and
// the value as sent is kept for the request. Still refused: NUL, CR and LF
// anywhere but in CR LF line ends (a header holding one goes to the parser
// at once), any control byte in the request line or in a field name, and in
// the value of a framing field (Content-Length, Transfer-Encoding,
// Connection, Proxy-Connection, Upgrade) or of a folded field.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tessaly::http {

struct SentValue {
  std::size_t field;  // the field's place among the header's fields, from 0
  std::string value;  // as sent, without the spaces and tabs at either end

  bool operator==(const SentValue&) const = default;
};

// One request header's worth.
class FieldValueGate {
 public:
  // `pending`: the bytes the parser has not taken yet, beginning where the
  // message or a line begins; `fields_read`: how many fields the parser has
  // read before them. Writes the stand-ins in place and returns how many of
  // the bytes the parser may read now.
  std::size_t readable(std::span<char> pending, std::size_t fields_read);

  // The parser took `count` bytes from the front of what it was given.
  void taken(std::size_t count);

  // The values that the parser saw with stand-ins, in their fields' order.
  const std::vector<SentValue>& sent_values() const { return sent_values_; }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  void write_stand_ins(std::span<char> lines, std::size_t first_field);

  // Offsets into `pending`, moved on by `taken`.
  std::size_t fields_begin_ = kUnknown;  // where the request line ends
  std::size_t clean_until_ = 0;          // what holds no byte to stand in for
  std::size_t held_from_ = kUnknown;     // the first line that does
  std::size_t searched_until_ = 0;       // where the search for the header's end goes on
  std::size_t checked_until_ = 0;        // what holds nothing the parser refuses in any case
  std::size_t header_end_ = kUnknown;    // once the stand-ins are written
  std::vector<SentValue> sent_values_;
};

}  // namespace tessaly::http
