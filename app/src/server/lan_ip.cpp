/*
 * Picks one IPv4 address to advertise by scoring interface names. Each listed address is dropped
 * if it is IPv6 or if its lower-cased name hits a skip keyword or prefix; every other address is
 * scored. The highest score wins, and ties keep the listed order. The skip checks run before the
 * Wi-Fi/Ethernet test, so a name that matches both is dropped.
 */
#include "app/src/server/lan_ip.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string_view>

namespace tessaly::host_server {
namespace {

constexpr std::array<std::string_view, 4> kWifiOrEthWords{"wi-fi", "wifi", "ethernet", "lan"};
// "wl" covers wlan0 as well as the names systemd gives Wi-Fi devices (wlp2s0, wlx…).
constexpr std::array<std::string_view, 3> kWifiOrEthPrefixes{"en", "wl", "eth"};
constexpr std::array<std::string_view, 18> kSkippedKeywords{"loopback", "p2p",       "awdl",   "llw",       "dummy",
                                                            "sit",      "bridge",    "docker", "vpn",       "tap",
                                                            "tun",      "vbox",      "vmware", "tailscale", "zerotier",
                                                            "hyper-v",  "vethernet", "pseudo"};
// The host-side bridges and tunnels that libvirt, Docker's user networks, LXC,
// LXD, Podman, CNI and WireGuard create; no other device reaches their
// addresses. Prefixes only, so that a real LAN bridge such as br0 stays.
constexpr std::array<std::string_view, 7> kSkippedPrefixes{"virbr", "br-", "lxcbr", "lxdbr", "podman", "cni", "wg"};

struct Candidate {
  std::string address;
  int score;
  bool needs_warning;
};

std::string lower_case(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter keeps tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Matches a substring anywhere in the name, so "wlan0" matches "lan".
bool contains_any(std::string_view name, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return name.find(w) != name.npos; });
}

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

bool is_wifi_or_eth(std::string_view lower_name) {
  return contains_any(lower_name, kWifiOrEthWords) || starts_with_any(lower_name, kWifiOrEthPrefixes);
}

bool is_skipped(std::string_view lower_name) {
  return contains_any(lower_name, kSkippedKeywords) || starts_with_any(lower_name, kSkippedPrefixes);
}

bool is_private(const boost::asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

}  // namespace

std::optional<LanIp> select_best_lan_ip(const Result<std::vector<InterfaceAddress>>& interfaces) {
  if (!interfaces) {
    log::error(log::host_server, "Failed to list network interfaces: {}", interfaces.error());
    return std::nullopt;
  }

  std::vector<Candidate> candidates;
  for (const auto& [name, address] : *interfaces) {
    if (!address.is_v4()) continue;
    const auto text = address.to_string();
    const auto lower_name = lower_case(name);
    // Example: "vEthernet (WSL)" contains "ethernet" but is dropped here by the "vethernet"
    // keyword.
    if (is_skipped(lower_name)) continue;
    const bool wifi_or_eth = is_wifi_or_eth(lower_name);

    const bool needs_warning = !wifi_or_eth;
    log::info(log::host_server, "Interface check: name={}, ip={}, is_wifi_or_eth={}, needs_warning={}", name, text,
              wifi_or_eth, needs_warning);
    const int score = (wifi_or_eth ? 8 : 3) + (is_private(address.to_v4()) ? 2 : 0);
    candidates.push_back({text, score, needs_warning});
  }

  // Sorts by descending score; stable_sort keeps interface order among equal scores, so the
  // first-listed of two private Wi-Fi addresses wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // Also reached when every address was IPv6 or skipped.
  if (candidates.empty()) return std::nullopt;

  const auto& best = candidates.front();
  log::info(log::host_server, "Selected best LAN IP: {} (needs_warning: {})", best.address, best.needs_warning);
  return LanIp{best.address, best.needs_warning};
}

// Lists the interfaces at each call, so address changes show up in the next call's choice.
std::optional<LanIp> select_best_lan_ip() { return select_best_lan_ip(list_interface_addresses()); }

}  // namespace tessaly::host_server
