#include "load_gauge.hpp"

#include "base/usable_cpus.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
      {"idle", {0.05, 0, 0, 10}, 0, true},
      {"a crowd arriving at an idle server", {0, 0, 0, 0}, 900, true},
      {"a few connections whose offers keep it busy", {0.50, 0, 0, 4}, 20, true},
      {"busy with 500, room for more", {0.60, 0, 0, 500}, 0, true},
      // 0.0012 each: 0.60 + 101 x 0.0012 = 0.7212, 0.60 + 126 x 0.0012 = 0.7512
      {"busy with 500 and 100 not yet seen", {0.60, 0, 0, 500}, 100, true},
      {"busy with 500 and 125 not yet seen", {0.60, 0, 0, 500}, 125, false},
      {"at the limit", {kDemandLimit, 0, 0, 600}, 0, false},
      // Waiting for other programs is no cost of a connection: 0.002 each, so
      // 0.70 + 21 x 0.002 = 0.742 and 0.70 + 31 x 0.002 = 0.762.
      {"kept waiting by another program, room for the server's own share", {0.20, 0.50, 0, 100}, 20, true},
      {"kept waiting by another program, and no more room", {0.20, 0.50, 0, 100}, 30, false},
      {"other programs keep its threads from running", {0.01, 0.80, 0, 40}, 0, false},
      {"others keep a few connections waiting", {0.05, 0.85, 0, 31}, 0, true},
      {"the kernel dropped a datagram", {0.10, 0, 1, 50}, 0, false},
      {"the kernel dropped a datagram of a few connections", {0.10, 0, 1, 31}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits(c.reading, c.admitted_since), c.admits) << c.name;
  }
}

TEST(LoadGauge, CountsAdmissionsUntilTheSecondReadingAfterThem) {
  LoadGauge gauge;
  // 0.0125 each: 0.50 + 20 x 0.0125 reaches the limit, so 19 more fit.
  gauge.record({0.50, 0, 0, 40});
  int admitted = 0;
  while (!gauge.refusal(40)) ++admitted;
  EXPECT_EQ(admitted, 19);
  const auto refused = gauge.refusal(40);
  ASSERT_TRUE(refused);
  EXPECT_DOUBLE_EQ(refused->demand(), 0.50);
  EXPECT_EQ(refused->connections, 40u);

  gauge.record({0.50, 0, 0, 40});
  EXPECT_TRUE(gauge.refusal(40)) << "they do not show in a reading one period after them";
  gauge.record({0.50, 0, 0, 40});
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
  EXPECT_EQ(run_and_wait("123456 7890 42\n"), (RunAndWait{123456, 7890}));
  EXPECT_EQ(run_and_wait(""), std::nullopt);
  EXPECT_EQ(run_and_wait("12 x 3\n"), std::nullopt);

  // user nice system idle iowait irq softirq steal guest guest_nice
  const std::string stat =
      "cpu  100 0 50 1000 5 1 2 3 0 0\n"
      "cpu0 10 1 20 500 7 1 2 3 0 0\n"
      "cpu1 40 0 10 400 1 0 0 0 0 0\n"
      "cpu12 5 0 5 300 9 0 0 1 0 0\n"
      "intr 123 4 5\nctxt 99\n";
  const int cpu0_and_12[] = {0, 12};
  EXPECT_EQ(busy_ticks(stat, cpu0_and_12), 37u + 11u) << "idle and I/O wait are not busy";
  const int cpu1[] = {1};
  EXPECT_EQ(busy_ticks(stat, cpu1), 50u) << "cpu12 is not cpu1";
  const int missing[] = {0, 5};
  EXPECT_EQ(busy_ticks(stat, missing), std::nullopt);

  const std::string snmp =
      "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
      "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors\n"
      "Udp: 1000 2 37 990 35 0 0 4 0\n"
      "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\nUdpLite: 0 0 0 0 9 0\n";
  EXPECT_EQ(udp_receive_buffer_errors(snmp), 35u);
  EXPECT_EQ(udp_receive_buffer_errors("Ip: Forwarding\nIp: 1\n"), std::nullopt);
}

// Keeps the calling thread, and the threads and processes it starts, on one CPU.
class OnOneCpu {
 public:
  explicit OnOneCpu(int cpu) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

void spin_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

LoadReading reading_over(std::span<const int> cpus, const std::function<void()>& meanwhile) {
  const auto before = load_counters(cpus);
  meanwhile();
  return reading_between(before, load_counters(cpus), cpus.size(), 40);
}

// What the gauge reads of the live kernel, on one CPU: waiting while another
// program holds it counts, waiting for the server's own threads does not, and
// a program busy while the server needs nothing costs it nothing.
TEST(LoadGauge, CountsOnlyTheWaitsOtherProgramsCause) {
  const auto usable = usable_cpus();
  ASSERT_FALSE(usable.empty());
  const int cpu[] = {usable.front()};
  const OnOneCpu pinned(cpu[0]);
  constexpr auto kSpan = std::chrono::milliseconds(600);
  // Read from after the fork, which is slow under the sanitizers, to before
  // the wait for the child, which spins on after it.
  const auto beside_another_program = [kSpan, &cpu](bool spin_too) {
    const pid_t child = fork();
    if (child == 0) {
      spin_for(kSpan + std::chrono::milliseconds(100));
      _exit(0);
    }
    const auto reading = reading_over(cpu, [kSpan, spin_too] {
      if (spin_too) {
        spin_for(kSpan);
      } else {
        std::this_thread::sleep_for(kSpan);
      }
    });
    waitpid(child, nullptr, 0);
    return reading;
  };

  const auto sharing = beside_another_program(true);
  EXPECT_GT(sharing.kept_waiting, 0.3);
  EXPECT_LT(sharing.demand(), 1.15);

  const auto idle = beside_another_program(false);
  EXPECT_LT(idle.demand(), 0.2);

  const auto two_own_threads = reading_over(cpu, [kSpan] {
    std::thread other([kSpan] { spin_for(kSpan); });
    spin_for(kSpan);
    other.join();
  });
  EXPECT_GT(two_own_threads.own, 0.2);
  // Their waits for one another counted, two threads on one CPU read as twice its time.
  EXPECT_LT(two_own_threads.demand(), 1.15);
}

}  // namespace
}  // namespace tessaly
