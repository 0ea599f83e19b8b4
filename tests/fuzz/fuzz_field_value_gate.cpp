// A request head through the field value gate into Beast's request parser,
// fed as the HTTP sessions feed it: whole, and in the pieces the first byte
// chooses. A header read whole is read alike in pieces (the same fields once
// the sent values are put back). One refused either way is refused alike the
// other way, or still awaited at the end of the input: the parser, once it
// has asked for more, waits for the header's end before it looks again, and
// the gate holds a line with a control byte until then. The gate never
// offers more than it has, and the parser sees a stand-in only where the
// value as sent holds a control byte, in a field that does not frame the
// message.

#include "fuzz_check.hpp"

#include "http/field_value_gate.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using namespace tessaly;
using fuzz::require;

constexpr std::size_t kHeaderLimit = 16 * 1024;

struct Outcome {
  boost::system::error_code error;  // none: the header was read
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const Outcome&) const = default;
};

bool frames_the_message(std::string_view name) {
  constexpr std::array<std::string_view, 5> framing = {"content-length", "transfer-encoding", "connection",
                                                       "proxy-connection", "upgrade"};
  return std::any_of(framing.begin(), framing.end(),
                     [&](std::string_view f) { return boost::beast::iequals(name, f); });
}

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

Outcome read(std::string_view input, std::size_t piece) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  http::FieldValueGate gate;
  std::string buffer;
  std::size_t arrived = 0;
  boost::system::error_code ec;
  while (true) {
    if (!buffer.empty()) {
      const auto readable = gate.readable({buffer.data(), buffer.size()});
      require(readable <= buffer.size(), "the gate offers no more than it has");
      if (readable > 0) {
        const auto used = parser.put(boost::asio::buffer(buffer.data(), readable), ec);
        buffer.erase(0, used);
        gate.taken(used);
        if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) break;
        ec = {};
      }
      if (buffer.size() >= kHeaderLimit) {
        ec = bhttp::error::header_limit;
        break;
      }
    }
    if (arrived == input.size()) {
      ec = bhttp::error::end_of_stream;
      break;
    }
    const auto n = std::min(piece, input.size() - arrived);
    buffer.append(input.substr(arrived, n));
    arrived += n;
  }
  Outcome outcome{ec, {}};
  if (ec) return outcome;
  std::vector<http::Header> fields;
  for (const auto& field : parser.get())
    fields.push_back({std::string(field.name_string()), std::string(field.value())});
  auto restored = fields;
  gate.restore(restored);
  std::size_t stood_in = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& seen = fields[i].value;
    const auto& sent = restored[i].value;
    if (seen == sent) continue;
    ++stood_in;
    require(!frames_the_message(fields[i].name), "a framing field is never stood in for");
    require(seen.size() == sent.size(), "a stand-in takes the place of one byte");
    for (std::size_t j = 0; j < seen.size(); ++j) {
      require(seen[j] == sent[j] || (seen[j] == '?' && is_control(sent[j])), "only control bytes are stood in for");
    }
  }
  require(stood_in == gate.sent_values().size(), "every sent value belongs to a field of its own");
  for (auto& field : restored) outcome.fields.emplace_back(std::move(field.name), std::move(field.value));
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Below the header limit, whose count the parser keeps by what it has taken, which the pieces change.
  if (size < 1 || size > kHeaderLimit / 2) return 0;
  const auto piece = static_cast<std::size_t>(data[0] % 64) + 1;
  const auto input = fuzz::as_text(data + 1, size - 1);
  const auto whole = read(input, input.size() + 1);
  const auto pieces = read(input, piece);
  const auto awaited = [](const Outcome& o) { return o.error == bhttp::error::end_of_stream; };
  if ((whole.error && awaited(pieces)) || (pieces.error && awaited(whole))) return 0;
  require(whole == pieces, "the pieces a header arrives in do not change how it is read");
  return 0;
}
