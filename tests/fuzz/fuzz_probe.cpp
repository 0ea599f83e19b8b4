// The probe reader on arbitrary data-channel payloads, checked three ways: the
// reply to an accepted probe reads back as the same record, the replies are
// valid UTF-8 JSON, and the strict scanner beneath it agrees with an
// independent JSON parser about which texts are JSON at all.

#include "fuzz_check.hpp"
#include "json_oracle.hpp"

#include "base/utf8.hpp"
#include "json_scan.hpp"
#include "probe.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace tessaly;
using fuzz::require;

bool scanner_accepts(std::string_view text) {
  json::Scanner in(text);
  in.skip_whitespace();
  return in.skip_value() && in.expect_end();
}

void check_round_trip(const PingMessage& probe) {
  std::string reply;
  write_probe_reply(probe, reply);
  require(is_valid_utf8(reply), "a reply is valid UTF-8");
  const auto back = read_probe(reply);
  require(back.has_value(), "a reply reads back as a probe");
  require(*back == probe, "a reply reads back as the record it was written from");
  require(nlohmann::json::accept(reply), "a reply is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto probe = read_probe(text);
  const bool is_json = scanner_accepts(text);
  if (probe) {
    require(is_json, "an accepted probe is JSON");
    check_round_trip(*probe);
    // The server writes its own count into the reply.
    auto counted = *probe;
    counted.s_rx = ~probe->seq;
    check_round_trip(counted);
  }
  if (const auto judged = fuzz::nlohmann_says_json(text)) {
    require(is_json == *judged, "the scanner agrees with nlohmann::json");
  }
  return 0;
}
