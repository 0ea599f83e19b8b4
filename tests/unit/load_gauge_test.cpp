#include "load_gauge.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

namespace tessaly {
namespace {

TEST(LoadGauge, AdmitsWhileTheRunningAndTheJustAdmittedLeaveRoom) {
  const struct {
    std::string name;
    LoadReading reading;
    std::size_t admitted_since;
    bool admits;
  } cases[] = {
      {"no reading yet", {}, 0, true},
      {"idle", {0.05, 0, 10}, 0, true},
      {"a crowd arriving at an idle server", {0.0, 0, 0}, 900, true},
      {"a few connections whose offers keep it busy", {0.50, 0, 4}, 20, true},
      {"busy with 500, room for more", {0.60, 0, 500}, 0, true},
      // 0.0012 each: 0.60 + 101 x 0.0012 = 0.7212, 0.60 + 126 x 0.0012 = 0.7512
      {"busy with 500 and 100 not yet seen", {0.60, 0, 500}, 100, true},
      {"busy with 500 and 125 not yet seen", {0.60, 0, 500}, 125, false},
      {"at the limit", {kDemandLimit, 0, 600}, 0, false},
      {"others keep a few connections waiting", {0.90, 0, 31}, 0, true},
      {"the kernel dropped a datagram", {0.10, 1, 50}, 0, false},
      {"the kernel dropped a datagram of a few connections", {0.10, 1, 31}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits(c.reading, c.admitted_since), c.admits) << c.name;
  }
}

TEST(LoadGauge, CountsAdmissionsUntilTheSecondReadingAfterThem) {
  LoadGauge gauge;
  // 0.0125 each: 0.50 + 20 x 0.0125 reaches the limit, so 19 more fit.
  gauge.record({0.50, 0, 40});
  int admitted = 0;
  while (!gauge.refusal(40)) ++admitted;
  EXPECT_EQ(admitted, 19);
  const auto refused = gauge.refusal(40);
  ASSERT_TRUE(refused);
  EXPECT_DOUBLE_EQ(refused->demand, 0.50);
  EXPECT_EQ(refused->connections, 40u);

  gauge.record({0.50, 0, 40});
  EXPECT_TRUE(gauge.refusal(40)) << "they do not show in a reading one period after them";
  gauge.record({0.50, 0, 40});
  EXPECT_FALSE(gauge.refusal(40)) << "two periods after, the reading holds what they cost";
}

boost::asio::awaitable<void> wait_for_crowd(LoadGauge* gauge, bool* woken) {
  co_await gauge->crowded();
  *woken = true;
}

// One thread, so "before" and "during" the wait are exact.
TEST(LoadGauge, WakesItsSamplerOnlyWhenAnOfferFindsACrowd) {
  for (const bool crowd_before_the_wait : {false, true}) {
    SCOPED_TRACE(crowd_before_the_wait ? "crowd before the wait" : "crowd during the wait");
    boost::asio::io_context io;
    LoadGauge gauge;
    bool woken = false;
    // Runs what is ready; an io_context out of work stays stopped until then.
    const auto run_ready = [&io] {
      io.restart();
      io.poll();
    };
    EXPECT_FALSE(gauge.refusal(kFewConnections - 1));
    if (crowd_before_the_wait) {
      EXPECT_FALSE(gauge.refusal(kFewConnections));
    }
    boost::asio::co_spawn(io, wait_for_crowd(&gauge, &woken), boost::asio::detached);
    run_ready();
    EXPECT_EQ(woken, crowd_before_the_wait);
    EXPECT_FALSE(gauge.refusal(kFewConnections - 1));
    run_ready();
    EXPECT_EQ(woken, crowd_before_the_wait) << "a few connections do not wake it";
    EXPECT_FALSE(gauge.refusal(kFewConnections));
    run_ready();
    EXPECT_TRUE(woken);

    woken = false;
    boost::asio::co_spawn(io, wait_for_crowd(&gauge, &woken), boost::asio::detached);
    run_ready();
    EXPECT_EQ(woken, crowd_before_the_wait) << "an offer that woke a wait does not end the next one";
  }
}

TEST(LoadGauge, ReadsTheKernelsFigures) {
  EXPECT_EQ(busy_and_waiting_ns("123456 7890 42\n"), 131346u);
  EXPECT_EQ(busy_and_waiting_ns(""), std::nullopt);
  EXPECT_EQ(busy_and_waiting_ns("12 x 3\n"), std::nullopt);

  const std::string snmp =
      "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors\n"
      "Udp: 1000 2 37 990 35 0 0 4 0\n"
      "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\nUdpLite: 0 0 0 0 9 0\n";
  EXPECT_EQ(udp_receive_buffer_errors(snmp), 35u);
  EXPECT_EQ(udp_receive_buffer_errors("Ip: Forwarding\nIp: 1\n"), std::nullopt);
}

}  // namespace
}  // namespace tessaly
