/*
 * Reads a data-channel probe, given as a JSON object or as a positional JSON array, into a
 * PingMessage, and writes a reply in a fixed field order. read_probe picks the reader by the first
 * non-space character, and both readers fill one PingMessage through the same scanner. Any text
 * after the value refuses the whole payload.
 */
#include "probe.hpp"

#include "json_scan.hpp"
#include "json_write.hpp"

#include <utility>

namespace tessaly {
namespace {

// null counts as absent.
bool read_data(json::Scanner& in, std::optional<std::string>& data) {
  if (in.peek() == 'n') return in.read_null();
  return in.read_string(data.emplace());
}

bool read_probe_object(json::Scanner& in, PingMessage& probe) {
  bool seen_seq = false, seen_timestamp = false, seen_s_rx = false, seen_data = false;
  // This is true only the first time a key is seen, so a repeated member such as two "seq" keys
  // refuses the object instead of letting the later value win.
  const auto first = [](bool& seen) { return !std::exchange(seen, true); };
  const bool read = in.read_object([&](const json::Key& key) {
    if (key.is("seq")) return first(seen_seq) && in.read_u64(probe.seq);
    if (key.is("timestamp")) return first(seen_timestamp) && in.read_u64(probe.timestamp);
    if (key.is("s_rx")) return first(seen_s_rx) && in.read_u64(probe.s_rx);
    if (key.is("data")) return first(seen_data) && read_data(in, probe.data);
    return in.skip_value();
  });
  return read && seen_seq && seen_timestamp;
}

bool read_probe_array(json::Scanner& in, PingMessage& probe) {
  std::size_t count = 0;
  const bool read = in.read_array([&](std::size_t index) {
    count = index + 1;
    switch (index) {
      case 0: return in.read_u64(probe.seq);
      case 1: return in.read_u64(probe.timestamp);
      case 2: return in.read_u64(probe.s_rx);
      case 3: return read_data(in, probe.data);
      default: return false;
    }
  });
  // count is the last index visited plus one, so [1, 2] gives 2 and passes, while [1] gives 1 and
  // fails; a fifth element has already failed in the default case.
  return read && count >= 2;
}

}  // namespace

std::optional<PingMessage> read_probe(std::string_view payload) {
  json::Scanner in(payload);
  in.skip_whitespace();
  PingMessage probe;
  bool read = false;
  if (in.peek() == '{') {
    read = read_probe_object(in, probe);
  } else if (in.peek() == '[') {
    read = read_probe_array(in, probe);
  }
  if (!read || !in.expect_end()) return std::nullopt;
  return probe;
}

void write_probe_reply(const PingMessage& reply, std::string& out) {
  out += R"({"seq":)";
  json::append_u64(out, reply.seq);
  out += R"(,"timestamp":)";
  json::append_u64(out, reply.timestamp);
  out += R"(,"s_rx":)";
  json::append_u64(out, reply.s_rx);
  if (reply.data) {
    out += R"(,"data":)";
    json::append_string(out, *reply.data);
  }
  out += '}';
}

}  // namespace tessaly
