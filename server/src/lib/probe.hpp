#pragma once
// The data-channel probe: its strict reader and its compact reply writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct PingMessage {
  std::uint64_t seq = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t s_rx = 0;
  std::optional<std::string> data;

  bool operator==(const PingMessage&) const = default;
};

// The probe in `payload`: a JSON object with `seq` and `timestamp`, optional
// `s_rx` and `data` (string or null), or the array of those fields in that
// order with two to four elements. Nothing when the payload is anything else.
std::optional<PingMessage> read_probe(std::string_view payload);

// Appends the compact reply JSON: `seq`, `timestamp`, `s_rx`, then `data` only
// when present.
void write_probe_reply(const PingMessage& reply, std::string& out);

}  // namespace tessaly
