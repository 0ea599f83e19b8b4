#include "load_gauge.hpp"

#include "base/usable_cpus.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaly {
namespace {

TEST(LoadGauge, AdmitsWhileTheRunningAndTheJustAdmittedLeaveRoom) {
  // own, kept waiting, setting up, per test, drops of its own sockets, tests
  const struct {
    std::string name;
    LoadReading reading;
    std::size_t admitted_since;
    bool admits;
  } cases[] = {
      {"no reading yet", {}, 0, true},
      {"idle", {0.05, 0, 0, 0.001, 0, 40}, 0, true},
      {"a crowd arriving at an idle server", {}, 900, true},
      {"a few tests whose offers keep it busy", {0.50, 0, 0, 0.10, 0, 4}, 20, true},
      {"entries still connecting are no tests", {0.50, 0, 0.45, 0, 0, 0}, 300, true},
      {"busy with 500, room for more", {0.60, 0, 0, 0.0012, 0, 500}, 0, true},
      // 0.60 + 101 x 0.0012 = 0.7212, 0.60 + 126 x 0.0012 = 0.7512
      {"busy with 500 and 100 not yet seen", {0.60, 0, 0, 0.0012, 0, 500}, 100, true},
      {"busy with 500 and 125 not yet seen", {0.60, 0, 0, 0.0012, 0, 500}, 125, false},
      {"at the limit", {kDemandLimit, 0, 0, 0.001, 0, 600}, 0, false},
      // The set-ups' time ends with them: 0.25 + 65 x 0.0004 = 0.276.
      {"a burst of set-ups beside 100 tests", {0.75, 0, 0.50, 0.0004, 0, 100}, 64, true},
      {"set-ups beside tests that fill it", {0.95, 0, 0.20, 0.0075, 0, 100}, 0, false},
      // Of 0.40 waited, the tests' share is a sixth: 0.10 + 0.067 + 65 x 0.0004 = 0.193.
      {"set-ups kept waiting by another program", {0.60, 0.40, 0.50, 0.0004, 0, 100}, 64, true},
      // 0.40 + 0.40 x 0.8 + 65 x 0.001 = 0.785
      {"tests kept waiting beside set-ups", {0.50, 0.40, 0.10, 0.001, 0, 100}, 64, false},
      // Waiting for other programs is no cost of a test: 0.70 + 21 x 0.002 = 0.742, 0.70 + 31 x 0.002 = 0.762.
      {"kept waiting by another program, room for the server's own share", {0.20, 0.50, 0, 0.002, 0, 100}, 20, true},
      {"kept waiting by another program, and no more room", {0.20, 0.50, 0, 0.002, 0, 100}, 30, false},
      {"other programs keep its threads from running", {0.01, 0.80, 0, 0.00025, 0, 40}, 0, false},
      {"others keep a few tests waiting", {0.05, 0.85, 0, 0.0016, 0, 31}, 0, true},
      {"its own sockets dropped a datagram", {0.10, 0, 0, 0.0025, 1, 50}, 0, false},
      {"its own sockets dropped a datagram of a few tests", {0.10, 0, 0, 0.003, 1, 31}, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admits(c.reading, c.admitted_since), c.admits) << c.name;
  }
}

// Periods of a made-up server whose tests cost `per_test` each and whose
// set-ups `per_setup` each: tests and the set-ups admitted in each period.
struct Period {
  std::size_t tests;
  std::size_t setups;
};

TEST(LoadGauge, SplitsItsTimeBetweenRunningTestsAndSetUps) {
  const struct {
    std::string name;
    double per_test;
    double per_setup;
    std::vector<Period> periods;
    double expected_per_test;
    double expected_per_setup;
  } cases[] = {
      {"tests only", 0.0012, 0.004, {{100, 0}, {100, 0}, {300, 0}}, 0.0012, 0},
      // Connections made 32 at a time and not probed until all are open.
      {"a burst of set-ups of idle connections", 0, 0.004, {{96, 96}, {128, 32}, {160, 32}, {192, 32}}, 0, 0.004},
      // A browser probes from the moment its channel opens.
      {"a burst of set-ups of tests", 0.0012, 0.004, {{96, 96}, {128, 32}, {160, 32}, {192, 32}}, 0.0012, 0.004},
      {"set-ups in step with the tests", 0.0012, 0.004, {{96, 96}}, 0, 0.0052},
      {"the burst over", 0.0012, 0.004, {{64, 64}, {96, 32}, {96, 0}, {96, 0}, {96, 0}}, 0.0012, 0.004},
      {"no tests", 0, 0.004, {{0, 32}, {0, 32}}, 0, 0.004},
      {"nothing", 0, 0, {{0, 0}}, 0, 0},
  };
  for (const auto& c : cases) {
    TestCost cost;
    for (const auto& p : c.periods) {
      cost.add(c.per_test * static_cast<double>(p.tests) + c.per_setup * static_cast<double>(p.setups), p.tests,
               p.setups);
    }
    EXPECT_NEAR(cost.per_test(), c.expected_per_test, 1e-9) << c.name;
    EXPECT_NEAR(cost.per_setup(), c.expected_per_setup, 1e-9) << c.name;
  }
}

TEST(LoadGauge, CountsAdmissionsUntilTheSecondReadingAfterThem) {
  LoadGauge gauge;
  TestCost cost;
  // 0.0125 each: 0.50 + 20 x 0.0125 reaches the limit, so 19 more fit.
  gauge.record({0.50, 0, 0, 0, 0, 40}, cost);
  int admitted = 0;
  while (!gauge.refusal(40)) ++admitted;
  EXPECT_EQ(admitted, 19);
  const auto refused = gauge.refusal(40);
  ASSERT_TRUE(refused);
  EXPECT_DOUBLE_EQ(refused->demand(), 0.50);
  EXPECT_DOUBLE_EQ(refused->per_test, 0.0125);
  EXPECT_EQ(refused->tests, 40u);

  // Set-ups that cost nothing read as costing nothing.
  gauge.record({0.50, 0, 0, 0, 0, 40}, cost);
  EXPECT_TRUE(gauge.refusal(40)) << "they do not show in a reading one period after them";
  gauge.record({0.50, 0, 0, 0, 0, 40}, cost);
  EXPECT_FALSE(gauge.refusal(40)) << "two periods after, the reading holds what they cost";
}

TEST(LoadGauge, LeavesTheTimeOfSetUpsOutOfTheDemand) {
  LoadGauge gauge;
  TestCost cost;
  // 100 tests at 0.001 each, then 40 set-ups that take 0.60 of the CPUs.
  gauge.record({0.10, 0, 0, 0, 0, 100}, cost);
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(gauge.refusal(140));
  gauge.record({0.70, 0, 0, 0, 0, 100}, cost);
  const auto refused = gauge.refusal(140);
  EXPECT_FALSE(refused) << "0.10 + 41 x 0.001 is asked for, not 0.70 + 41 x 0.007";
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

  EXPECT_EQ(socket_inode("socket:[4026532]"), 4026532u);
  EXPECT_EQ(socket_inode("pipe:[4026532]"), std::nullopt);
  EXPECT_EQ(socket_inode("/dev/null"), std::nullopt);
  EXPECT_EQ(socket_inode("socket:[12x]"), std::nullopt);

  // The server's sockets 51001 and 51003 beside another program's, 51002.
  const std::string udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
      "drops\n"
      "  101: 0101C70A:9C41 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 51001 2 "
      "ffff8881034c0000 7\n"
      "  102: 0101C70A:0035 00000000:0000 07 00000000:0001E000 00:00000000 00000000     0        0 51002 2 "
      "ffff8881034c0400 93110\n"
      "  103: 0101C70A:9C43 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 51003 2 "
      "ffff8881034c0800 0\n";
  const std::set<std::uint64_t> own = {51001, 51003, 51009};
  const auto drops = udp_socket_drops(udp, own);
  EXPECT_EQ(drops, (SocketDrops{{51001, 7}, {51003, 0}})) << "another program's socket is not the server's";

  // 51001 dropped 5 more, 51003 closed, 51004 opened and dropped 2.
  EXPECT_EQ(drops_between(drops, SocketDrops{{51001, 12}, {51004, 2}}), 7u);
  EXPECT_EQ(drops_between(drops, drops), 0u);
}

// A UDP socket on loopback with the smallest receive queue, which nobody reads.
class UnreadSocket {
 public:
  UnreadSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int small = 1;  // the kernel makes it its minimum, a few datagrams
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UnreadSocket() { close(fd_); }
  UnreadSocket(const UnreadSocket&) = delete;
  UnreadSocket& operator=(const UnreadSocket&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Sends more datagrams to the port than its queue holds.
void overflow(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string datagram(1000, 'x');
  for (int i = 0; i < 100; ++i) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

// The drops of a socket of another process (on a desktop every program's
// sockets share the counters of the network namespace) are not the server's.
TEST(LoadGauge, CountsTheDropsOfItsOwnSocketsOnly) {
  const auto cpus = usable_cpus();
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  if (child == 0) {
    const UnreadSocket foreign;
    const auto port = foreign.port();
    char done = 0;
    const bool told = write(from_child[1], &port, sizeof port) == sizeof port;
    _exit(told && read(to_child[0], &done, 1) == 1 ? 0 : 1);
  }
  std::uint16_t foreign_port = 0;
  ASSERT_EQ(read(from_child[0], &foreign_port, sizeof foreign_port), static_cast<ssize_t>(sizeof foreign_port));

  const UnreadSocket own;
  const auto before = load_counters(cpus);
  overflow(foreign_port);
  const auto beside_another = load_counters(cpus);
  overflow(own.port());
  const auto overflowing = load_counters(cpus);
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  waitpid(child, nullptr, 0);
  for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);

  EXPECT_EQ(reading_between(before, beside_another, cpus.size(), 40).socket_drops, 0u);
  const auto drops = reading_between(beside_another, overflowing, cpus.size(), 40).socket_drops;
  EXPECT_GT(drops, 50u);
  EXPECT_LE(drops, 100u);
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
