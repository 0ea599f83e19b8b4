/*
 * Tests how engine options are built from the NAT setting, the port range and a LAN address
 * detector, along with the IPv4-only candidate filter and LAN address detection itself. The NAT
 * cases form one parameterised suite: each gives the configured value and what detection would
 * find. Each checks whether detection ran, the chosen address, the log lines and whether a filter
 * was set. Detection is run inside a private network namespace with a route made to order, and is
 * skipped when that namespace cannot be made.
 */
#include "rtc_api.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaly {
namespace {

using Messages = std::vector<std::string>;

// One NAT case: configured is the option as set, detected is what the detector returns,
// detection_runs says whether it must be called, and address and messages are the expected result
// and log.
struct NatCase {
  const char* name;
  std::optional<std::string> configured;
  std::optional<std::string> detected;
  bool detection_runs;
  std::optional<std::string> address;
  Messages messages;
};

class NatDecision : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatDecision, DecidesTheAddressAndTheFilter) {
  const auto& c = GetParam();
  testing::LogCapture capture;
  int detections = 0;
  // The detector counts its calls, so a case can show whether detection was consulted at all.
  const auto options = rtc_engine_options(c.configured, std::nullopt, [&] {
    ++detections;
    return c.detected;
  });

  EXPECT_EQ(detections, c.detection_runs ? 1 : 0);
  EXPECT_EQ(options.nat_1to1_address, c.address);
  EXPECT_EQ(capture.messages(), c.messages);
  // A filter is set exactly when an address is chosen; when set, it must pass an IPv4 address and
  // refuse an IPv6 one.
  ASSERT_EQ(static_cast<bool>(options.candidate_address_filter), c.address.has_value());
  if (c.address) {
    EXPECT_TRUE(options.candidate_address_filter("192.168.1.20"));
    EXPECT_FALSE(options.candidate_address_filter("fe80::1"));
  }
}

const std::string kAutoFailed =
    "WARN NAT 1-to-1 mapping explicitly requested ('auto'), but IP detection failed. Connection issues may occur in "
    "NAT environments.";

// Only a missing setting or the exact lower-case auto runs detection. A missing setting that
// detects nothing logs nothing, while auto that detects nothing logs a warning. Any other text,
// even AUTO, is taken as the address without detection.
INSTANTIATE_TEST_SUITE_P(
    Cases, NatDecision,
    ::testing::Values(NatCase{"absent_detected",
                              std::nullopt,
                              "192.168.1.20",
                              true,
                              "192.168.1.20",
                              {"INFO Configuring WebRTC NAT 1-to-1 mapping for IP: 192.168.1.20"}},
                      NatCase{"absent_undetected_is_silent", std::nullopt, std::nullopt, true, std::nullopt, {}},
                      NatCase{"auto_detected",
                              "auto",
                              "10.0.0.5",
                              true,
                              "10.0.0.5",
                              {"INFO Configuring WebRTC NAT 1-to-1 mapping for IP: 10.0.0.5"}},
                      NatCase{"auto_undetected_warns", "auto", std::nullopt, true, std::nullopt, {kAutoFailed}},
                      NatCase{"address_taken_as_given",
                              "203.0.113.7",
                              "10.0.0.5",
                              false,
                              "203.0.113.7",
                              {"INFO Configuring WebRTC NAT 1-to-1 mapping for IP: 203.0.113.7"}},
                      NatCase{"upper_case_auto_is_an_address",
                              "AUTO",
                              "10.0.0.5",
                              false,
                              "AUTO",
                              {"INFO Configuring WebRTC NAT 1-to-1 mapping for IP: AUTO"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtcEngineOptions, TakesAPortRangeAndRefusesAnInvertedOne) {
  const auto no_detection = [] { return std::optional<std::string>(); };
  struct Case {
    IcePortRange range;
    std::optional<rtc_adapter::PortRange> taken;
    Messages messages;
  };
  // A single-port range, with min equal to max, is accepted; only min above max is refused, with
  // an error logged and no range set.
  const Case cases[] = {
      {{40000, 40010}, rtc_adapter::PortRange{40000, 40010}, {}},
      {{40000, 40000}, rtc_adapter::PortRange{40000, 40000}, {}},
      {{40010, 40000}, std::nullopt, {"ERROR Failed to set ephemeral UDP port range 40010-40000: invalid port number"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    const auto options = rtc_engine_options("203.0.113.7", c.range, no_detection);
    EXPECT_EQ(options.port_range, c.taken) << c.range.min << "-" << c.range.max;
    auto messages = capture.messages();
    // A configured address always logs an INFO line, which is dropped so that only port-range
    // messages are compared.
    std::erase_if(messages, [](const std::string& m) { return m.starts_with("INFO Configuring"); });
    EXPECT_EQ(messages, c.messages);
  }
  // With no range given, none is set.
  EXPECT_EQ(rtc_engine_options(std::nullopt, std::nullopt, no_detection).port_range, std::nullopt);
}

TEST(Ipv4OnlyFilter, AcceptsExactlyIpv4Addresses) {
  // Only dotted-quad IPv4 passes. IPv6 (including the IPv4-mapped form), three parts, an octet
  // over 255, empty text, a word and a trailing space all fail.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.20", true},    {"0.0.0.0", true}, {"127.0.0.1", true},  {"::1", false}, {"fe80::1", false},
      {"::ffff:1.2.3.4", false}, {"1.2.3", false},  {"256.1.1.1", false}, {"", false},    {"AUTO", false},
      {"10.0.0.1 ", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(ipv4_only_filter(ip), expected) << ip;
}

// Runs `body` on a thread of its own in a new, empty network namespace; false
// when the namespace cannot be made (not root).
bool in_new_network_namespace(const std::function<void()>& body) {
  bool made = false;
  // The namespace is made on a thread of its own, so the test's thread keeps its network; join
  // waits for body to finish before made is read.
  std::thread([&] {
    made = unshare(CLONE_NEWNET) == 0;
    if (made) body();
  }).join();
  return made;
}

// Inside a fresh namespace: loopback up with a second address, `address`, and
// 8.8.8.8 routed through it, as a LAN interface with a default route would be.
void route_8_8_8_8_through_loopback(const char* address) {
  // In a fresh namespace loopback is down and has no routes, so it is brought up first.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq interface {};
  std::strcpy(interface.ifr_name, "lo");
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &interface), 0);
  interface.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &interface), 0);

  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* alias_address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  alias_address->sin_family = AF_INET;
  inet_pton(AF_INET, address, &alias_address->sin_addr);
  ASSERT_EQ(ioctl(fd, SIOCSIFADDR, &alias), 0) << std::strerror(errno);

  rtentry route{};
  auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  destination->sin_family = AF_INET;
  inet_pton(AF_INET, "8.8.8.8", &destination->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = INADDR_NONE;
  route.rt_flags = RTF_UP | RTF_HOST;
  char device[] = "lo";
  route.rt_dev = device;
  ASSERT_EQ(ioctl(fd, SIOCADDRT, &route), 0) << std::strerror(errno);
  close(fd);
}

TEST(DetectLanIp, AnswersTheLocalAddressOfTheRouteTowards8888) {
  testing::LogCapture capture;
  std::optional<std::string> detected;
  if (!in_new_network_namespace([&] {
        // Detection must answer the source address picked for that route, which is the alias
        // address.
        route_8_8_8_8_through_loopback("192.168.1.20");
        detected = detect_lan_ip();
      })) {
    GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private network namespace";
  }
  EXPECT_EQ(detected, "192.168.1.20");
  EXPECT_EQ(capture.messages(), Messages{"DEBUG Auto-detected LAN/Gateway IP: 192.168.1.20"});
}

TEST(DetectLanIp, AnswersNoneWithoutARoute) {
  testing::LogCapture capture;
  // Starting from a non-empty value shows that detection really set the result to none.
  std::optional<std::string> detected = "unset";
  if (!in_new_network_namespace([&] { detected = detect_lan_ip(); })) {
    GTEST_SKIP() << "needs CAP_SYS_ADMIN for a private network namespace";
  }
  EXPECT_EQ(detected, std::nullopt);
  EXPECT_EQ(capture.messages(), Messages{"DEBUG Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)"});
}

}  // namespace
}  // namespace tessaly
