/*
 * Tests how one IPv4 address is chosen for the LAN from a list of named interface addresses, what
 * is logged along the way, and that the live host's listing includes the loopback. Virtual,
 * container and tunnel interfaces and IPv6 addresses are dropped. Among the rest, a recognised
 * Ethernet or Wi-Fi name counts for more than a private address, a private address counts for more
 * than a public one, and loopback comes last.
 */
#include "app/src/server/lan_ip.hpp"
#include "app/src/server/network_interfaces.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::host_server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds interface entries from name and address text; make_address throws on text that is not an
// address.
std::vector<InterfaceAddress> interfaces(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<InterfaceAddress> out;
  for (const auto& [name, address] : pairs) out.push_back({name, boost::asio::ip::make_address(address)});
  return out;
}

struct ChoiceCase {
  const char* name;
  std::vector<InterfaceAddress> interfaces;
  // needs_warning is set whenever the chosen name is not recognised as Ethernet or Wi-Fi, loopback
  // included.
  std::optional<std::pair<std::string, bool>> chosen;  // address, needs_warning
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class LanIpChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(LanIpChoice, PicksTheBestScoredAddress) {
  const auto result = select_best_lan_ip(GetParam().interfaces);
  std::optional<std::pair<std::string, bool>> chosen;
  // The result is reduced to its address text and warning flag, so an empty result compares as
  // nullopt.
  if (result) chosen.emplace(result->address, result->needs_warning);
  EXPECT_EQ(chosen, GetParam().chosen);
}

using Chosen = std::pair<std::string, bool>;

// Names starting with eth or en count, but myeth0 does not, and case does not matter. 172.15 and
// 172.32 score as public, while 172.16 and 172.31 score as private. virbr0, br-3f2a9c1d7e4b and
// br-lan-bridge are skipped, but a plain br0 is kept with a warning. Lists holding only IPv6,
// link-local included, give no choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanIpChoice,
    ::testing::Values(
        // Equal scores keep the listed order.
        ChoiceCase{"eth_before_wlan", interfaces({{"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.7"}}),
                   Chosen{"192.168.1.20", false}},
        ChoiceCase{"wlan_before_eth", interfaces({{"wlan0", "10.0.0.7"}, {"eth0", "192.168.1.20"}}),
                   Chosen{"10.0.0.7", false}},
        ChoiceCase{"docker_skipped", interfaces({{"docker0", "172.17.0.1"}, {"enp3s0", "192.168.1.20"}}),
                   Chosen{"192.168.1.20", false}},
        // Debian names Wi-Fi devices wlp…/wlx…; a libvirt bridge listed first must not win.
        ChoiceCase{"debian_wifi_name", interfaces({{"wlp2s0", "192.168.1.5"}}), Chosen{"192.168.1.5", false}},
        ChoiceCase{"usb_wifi_name_after_libvirt_bridge",
                   interfaces({{"virbr0", "192.168.122.1"}, {"wlx00c0ca123456", "192.168.1.5"}}),
                   Chosen{"192.168.1.5", false}},
        ChoiceCase{"unrecognised_alone", interfaces({{"usb0", "192.168.42.5"}}), Chosen{"192.168.42.5", true}},
        ChoiceCase{"recognised_public_beats_unrecognised_private",
                   interfaces({{"usb0", "192.168.42.5"}, {"eth0", "203.0.113.5"}}), Chosen{"203.0.113.5", false}},
        ChoiceCase{"loopback_only", interfaces({{"lo", "127.0.0.1"}}), Chosen{"127.0.0.1", true}},
        ChoiceCase{"loopback_last_resort", interfaces({{"lo", "127.0.0.1"}, {"usb0", "192.168.42.5"}}),
                   Chosen{"192.168.42.5", true}},
        ChoiceCase{"mixed_case_name", interfaces({{"lo", "127.0.0.1"}, {"Ethernet 2", "192.168.0.3"}}),
                   Chosen{"192.168.0.3", false}},
        ChoiceCase{"keyword_inside_name", interfaces({{"utun3", "10.8.0.2"}, {"vlan5", "172.20.0.4"}}),
                   Chosen{"172.20.0.4", false}},
        ChoiceCase{"eth_prefix_only_at_start", interfaces({{"myeth0", "192.168.1.9"}}), Chosen{"192.168.1.9", true}},
        ChoiceCase{"en_prefix", interfaces({{"lo", "127.0.0.1"}, {"en0", "10.1.2.3"}}), Chosen{"10.1.2.3", false}},
        // 172.16.0.0/12 ends at 172.31; outside it an address scores as public.
        ChoiceCase{"private_range_edges",
                   interfaces({{"usb1", "172.15.0.1"}, {"usb2", "172.32.0.1"}, {"usb3", "172.31.0.1"}}),
                   Chosen{"172.31.0.1", true}},
        ChoiceCase{"private_range_start", interfaces({{"usb1", "192.169.0.1"}, {"usb2", "172.16.0.1"}}),
                   Chosen{"172.16.0.1", true}},
        ChoiceCase{"ipv6_only", interfaces({{"eth0", "fe80::1"}, {"wlan0", "2001:db8::7"}}), std::nullopt},
        // Skipped even when the name also reads as Ethernet.
        ChoiceCase{"all_virtual",
                   interfaces({{"vEthernet (WSL)", "172.22.0.1"},
                               {"tailscale0", "100.64.0.1"},
                               {"br-lan-bridge", "192.168.5.1"},
                               {"tap0", "10.0.0.9"},
                               {"sit0", "10.0.0.10"}}),
                   std::nullopt},
        // What libvirt, Docker's user networks, LXC, LXD, Podman, CNI and WireGuard add.
        ChoiceCase{"container_bridges_and_tunnels",
                   interfaces({{"virbr0", "192.168.122.1"},
                               {"br-3f2a9c1d7e4b", "172.18.0.1"},
                               {"lxcbr0", "10.0.3.1"},
                               {"lxdbr0", "10.114.27.1"},
                               {"podman1", "10.89.0.1"},
                               {"cni-podman0", "10.88.0.1"},
                               {"cni0", "10.22.0.1"},
                               {"wg0", "10.8.0.1"}}),
                   std::nullopt},
        // A bridge the user made for the LAN keeps its address.
        ChoiceCase{"lan_bridge_kept", interfaces({{"docker0", "172.17.0.1"}, {"br0", "192.168.1.10"}}),
                   Chosen{"192.168.1.10", true}},
        ChoiceCase{"nothing_listed", interfaces({}), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Skipped interfaces leave no line: docker0 and the IPv6 eth0 are absent, while each kept
// interface is logged before the choice.
TEST(LanIpChoiceLog, ReportsEachCheckedInterfaceThenTheChoice) {
  testing::LogCapture capture;
  select_best_lan_ip(interfaces(
      {{"docker0", "172.17.0.1"}, {"usb0", "192.168.42.5"}, {"eth0", "fe80::1"}, {"Ethernet 2", "10.0.0.2"}}));

  EXPECT_THAT(
      capture.messages(),
      ElementsAre("INFO Interface check: name=usb0, ip=192.168.42.5, is_wifi_or_eth=false, needs_warning=true",
                  "INFO Interface check: name=Ethernet 2, ip=10.0.0.2, is_wifi_or_eth=true, needs_warning=false",
                  "INFO Selected best LAN IP: 10.0.0.2 (needs_warning: false)"));
  // Every captured line carries the same log target.
  for (const auto& line : capture.lines()) EXPECT_THAT(line, ::testing::HasSubstr("tessaly_server_lib::server"));
}

// A failed listing is passed in as an error value instead of a list.
TEST(LanIpChoiceLog, ListingFailureIsOneErrorLine) {
  testing::LogCapture capture;
  // The error text follows the fixed message, and no choice is made.
  EXPECT_EQ(select_best_lan_ip(unexpected(std::string("Permission denied"))), std::nullopt);
  EXPECT_THAT(capture.messages(), ElementsAre("ERROR Failed to list network interfaces: Permission denied"));
}

TEST(LanIpChoiceLog, NoSurvivorIsSilent) {
  testing::LogCapture capture;
  // With every entry skipped there is neither a check line nor a selection line.
  EXPECT_EQ(select_best_lan_ip(interfaces({{"docker0", "172.17.0.1"}, {"eth0", "::1"}})), std::nullopt);
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(NetworkInterfaces, ListsTheLoopbackAddress) {
  // Reads the interfaces of the host running the test; the check expects the loopback to be named
  // lo.
  const auto listed = list_interface_addresses();
  ASSERT_TRUE(listed) << listed.error();
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // Matching both name and address keeps another address on lo from satisfying the check.
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                          [&](const InterfaceAddress& a) { return a.name == "lo" && a.address == loopback; }));
}

}  // namespace
}  // namespace tessaly::host_server
