/*
 * Rewrites a finished SDP in two passes over its lines. The first pass replaces the address of
 * each host candidate and remembers the old addresses. The second rewrites each connection line
 * that names one of them, so a session-level c= line that comes before the candidates is matched
 * too. Every line keeps its own ending, and only rewritten lines lose repeated spaces, since their
 * fields are split and rejoined with single spaces.
 */
#include "rtc/native/host_address_rewrite.hpp"

#include <algorithm>
#include <vector>

namespace tessaly::rtc_adapter::native {
namespace {

// Runs of spaces and leading or trailing spaces yield no empty field, so "a  b " gives two fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto end = std::min(line.find(' '), line.size());
    if (end > 0) fields.push_back(line.substr(0, end));
    line.remove_prefix(std::min(end + 1, line.size()));
  }
  return fields;
}

std::string join_fields(const std::vector<std::string_view>& fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += ' ';
    out += field;
  }
  return out;
}

// "a=candidate:foundation component transport priority address port typ type ..."
constexpr std::size_t kCandidateAddress = 4;
constexpr std::size_t kCandidateType = 7;
// "c=IN IP4 address"
constexpr std::size_t kConnectionAddressType = 1;
constexpr std::size_t kConnectionAddress = 2;

}  // namespace

std::string rewrite_host_addresses(std::string_view sdp, std::string_view address) {
  struct Line {
    std::string_view text;
    std::string_view ending;
  };
  std::vector<Line> lines;
  // Each line keeps the ending it had ("\r\n", "\n", or none on a last line) so it can be written
  // back unchanged.
  while (!sdp.empty()) {
    const auto newline = sdp.find('\n');
    const auto whole = sdp.substr(0, newline == std::string_view::npos ? sdp.size() : newline + 1);
    auto text = whole;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    lines.push_back({text, whole.substr(text.size())});
    sdp.remove_prefix(whole.size());
  }

  std::vector<std::string> host_addresses;
  // An empty entry means the line is written back as it was.
  std::vector<std::string> rewritten(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].text.starts_with("a=candidate:")) continue;
    auto fields = split_fields(lines[i].text);
    if (fields.size() <= kCandidateType || fields[kCandidateType - 1] != "typ" || fields[kCandidateType] != "host") {
      continue;
    }
    host_addresses.emplace_back(fields[kCandidateAddress]);
    fields[kCandidateAddress] = address;
    rewritten[i] = join_fields(fields);
  }

  // Any colon marks an IPv6 address, and the connection line's address type follows from it.
  const std::string_view address_type = address.find(':') == std::string_view::npos ? "IP4" : "IP6";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].text.starts_with("c=")) continue;
    auto fields = split_fields(lines[i].text.substr(2));
    if (fields.size() != kConnectionAddress + 1 ||
        std::find(host_addresses.begin(), host_addresses.end(), fields[kConnectionAddress]) == host_addresses.end()) {
      continue;
    }
    fields[kConnectionAddressType] = address_type;
    fields[kConnectionAddress] = address;
    rewritten[i] = "c=" + join_fields(fields);
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += rewritten[i].empty() ? std::string(lines[i].text) : rewritten[i];
    out += lines[i].ending;
  }
  return out;
}

}  // namespace tessaly::rtc_adapter::native
