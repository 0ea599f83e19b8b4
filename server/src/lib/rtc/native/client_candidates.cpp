#include "rtc/client_candidates.hpp"

#include <absl/strings/string_view.h>
#include <api/candidate.h>
#include <pc/webrtc_sdp.h>
#include <rtc_base/ip_address.h>

namespace tessaly::rtc_adapter {
namespace {

// As the stack tells an attribute from a longer one: "a=candidate" followed
// by the line's end, a colon or a space.
bool is_candidate_line(std::string_view line) {
  constexpr std::string_view prefix = "a=candidate";
  if (!line.starts_with(prefix)) return false;
  return line.size() == prefix.size() || line[prefix.size()] == ':' || line[prefix.size()] == ' ';
}

bool names_address(std::string_view line, const rtc::IPAddress& address) {
  cricket::Candidate candidate;
  if (!webrtc::ParseCandidate(absl::string_view(line.data(), line.size()), &candidate, nullptr, false)) return false;
  // A host name (mDNS or any other) would be resolved and checked wherever it points.
  if (candidate.address().IsUnresolvedIP()) return false;
  return candidate.address().ipaddr().Normalized() == address;
}

}  // namespace

ClientCandidates keep_client_candidates(std::string_view sdp, std::string_view client_address) {
  rtc::IPAddress client;
  // A client address that is no IP address (a forwarded-for text) keeps none.
  const bool known = rtc::IPFromString(absl::string_view(client_address.data(), client_address.size()), &client);
  client = client.Normalized();

  ClientCandidates out{std::string(), 0};
  out.sdp.reserve(sdp.size());
  std::size_t kept = 0;
  while (!sdp.empty()) {
    // The stack ends a line at its line feed and ignores one carriage return before it.
    const auto feed = sdp.find('\n');
    const auto whole = sdp.substr(0, feed == std::string_view::npos ? sdp.size() : feed + 1);
    sdp.remove_prefix(whole.size());
    auto line = whole.substr(0, feed == std::string_view::npos ? whole.size() : whole.size() - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_candidate_line(line)) {
      if (!known || kept == kMaxClientCandidates || !names_address(line, client)) {
        ++out.dropped;
        continue;
      }
      ++kept;
    }
    out.sdp += whole;
  }
  return out;
}

}  // namespace tessaly::rtc_adapter
