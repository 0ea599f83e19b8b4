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

#include "http/message.hpp"

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tessaly::http {

struct SentValue {
  std::string name;        // the field's name as sent
  std::size_t occurrence;  // how many fields of that name came before it, letters compared without regard to case
  std::string value;       // as sent, without the spaces and tabs at either end

  bool operator==(const SentValue&) const = default;
};

// One request header's worth.
class FieldValueGate {
 public:
  // `pending`: the bytes the parser has not taken yet, beginning where the
  // message or a line begins. Writes the stand-ins in place and returns how
  // many of the bytes the parser may read now.
  std::size_t readable(std::span<char> pending);

  // The parser took `count` bytes from the front of what it was given.
  void taken(std::size_t count);

  // The values that the parser saw with stand-ins, in their fields' order.
  const std::vector<SentValue>& sent_values() const { return sent_values_; }

  // Gives the fields the parser read, in whatever order it keeps them, the values as sent.
  void restore(std::vector<Header>& fields) const;

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  std::size_t find_empty_line(std::string_view text);
  std::size_t count_names(std::string_view text, std::size_t from, std::size_t to);
  void write_stand_ins(std::span<char> lines);

  // Offsets into `pending`, moved on by `taken`.
  std::size_t fields_begin_ = kUnknown;              // where the request line ends
  std::size_t counted_until_ = 0;                    // the first field line whose name is not counted yet
  std::size_t clean_until_ = 0;                      // what holds no byte to stand in for
  std::size_t held_from_ = kUnknown;                 // the first line that does
  std::size_t searched_until_ = 0;                   // where the search for the header's end goes on
  std::size_t checked_until_ = 0;                    // what holds nothing the parser refuses in any case
  std::size_t header_end_ = kUnknown;                // once the stand-ins are written
  std::map<std::string, std::size_t> fields_named_;  // by the name in lower case
  std::vector<SentValue> sent_values_;
};

}  // namespace tessaly::http
