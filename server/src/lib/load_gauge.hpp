#pragma once
// Whether the server can take one more test without the running ones losing
// probes. A sampler on the runtime reads what the server's threads ran and
// waited to run, how busy its CPUs were, and what the kernel dropped from the
// server's own sockets; each reservation asks the gauge.
// Below a few connections nothing is refused, so nothing is read then: an idle
// server costs nothing.

#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

namespace tessaly {

class ConnectionRegistry;

struct LoadReading {
  // CPU time over the last period, as shares of the time of the CPUs the
  // server may use: what its own threads ran, and how long they waited for a
  // CPU while other programs held them. That wait counts, because a thread
  // that waits answers late; waiting for one another does not, or more
  // threads than CPUs would read as overload.
  double own = 0;
  double kept_waiting = 0;
  // Of `own`, what the set-ups of new connections took: a burst of them ends
  // with the burst, and the tests they start cost what `per_test` says.
  double setting_up = 0;
  double per_test = 0;
  // Datagrams the kernel dropped for full queues of the server's own sockets
  // over the period.
  std::uint64_t socket_drops = 0;
  // Connections with a data channel open when the reading was taken.
  std::size_t tests = 0;

  // What the running tests ask for: their run time, and their share of the
  // waits, since the threads that wait are those that had work, set-ups'
  // threads as much as the tests'.
  double demand() const {
    const double tests_own = own - setting_up;
    return tests_own + (own > 0 ? kept_waiting * tests_own / own : kept_waiting);
  }
};

// Past this share the answers begin to wait for their CPUs.
inline constexpr double kDemandLimit = 0.75;
// Below this many tests there is little a refusal would protect.
inline constexpr std::size_t kFewConnections = 32;

// The kernel's drop counts of the server's own UDP sockets, by inode.
using SocketDrops = std::map<std::uint64_t, std::uint64_t>;

// What the given CPUs, the server's own threads and its own UDP sockets
// have counted so far.
struct LoadCounters {
  std::chrono::steady_clock::time_point taken;
  std::uint64_t own_run_ns = 0;
  std::uint64_t own_wait_ns = 0;
  std::optional<std::uint64_t> busy_ns;
  SocketDrops socket_drops;
};
LoadCounters load_counters(std::span<const int> cpus);
// The reading of the period between two of them, on `cpus` CPUs with
// `tests` tests running; the split of `own` is left to the gauge.
LoadReading reading_between(const LoadCounters& before, const LoadCounters& after, std::size_t cpus, std::size_t tests);

// Splits the server's run time between its running tests and the set-ups of
// new connections, by least squares over the recent periods: what one test
// costs a period, and what one set-up costs. Tests and set-ups that grow in
// step cannot be told apart; the cost then goes to the set-ups, and the next
// periods, in which the tests have grown while the set-ups have not, correct it.
class TestCost {
 public:
  void add(double own, std::size_t tests, std::size_t setups);
  double per_test() const { return per_test_; }
  double per_setup() const { return per_setup_; }

 private:
  double tests_tests_ = 0, tests_setups_ = 0, setups_setups_ = 0, tests_own_ = 0, setups_own_ = 0;
  double per_test_ = 0, per_setup_ = 0;
};

// Whether one more connection fits beside the tests the reading saw and the
// `admitted_since`, which will cost `per_test` each but do not show in it yet.
bool admits(const LoadReading& reading, std::size_t admitted_since);

class LoadGauge {
 public:
  // Counts the admission when there is room for it; the reading when not.
  // `open` is the number of entries in the registry now.
  std::optional<LoadReading> refusal(std::size_t open);
  // Takes a period's reading, splitting its run time by `cost`, to which it
  // adds the period and the set-ups admitted in it and the period before.
  void record(LoadReading reading, TestCost& cost);
  // Returns once an offer has found kFewConnections or more entries, since
  // the last return. One waiter at a time, on a strand.
  boost::asio::awaitable<void> crowded();

 private:
  std::mutex crowd_mutex_;
  bool crowded_ = false;
  std::optional<runtime::OneshotSender<runtime::Unit>> crowd_waiter_;

  std::atomic<double> own_{0};
  std::atomic<double> kept_waiting_{0};
  std::atomic<double> setting_up_{0};
  std::atomic<double> per_test_{0};
  std::atomic<std::uint64_t> socket_drops_{0};
  std::atomic<std::size_t> tests_{0};
  // A new connection starts to cost only once its offer is answered and
  // its channel open: admissions of this period and the one before.
  std::atomic<std::size_t> admitted_now_{0};
  std::atomic<std::size_t> admitted_before_{0};
};

// The run and run-queue times, in nanoseconds, of one /proc/…/schedstat.
struct RunAndWait {
  std::uint64_t run_ns = 0;
  std::uint64_t wait_ns = 0;
  bool operator==(const RunAndWait&) const = default;
};
std::optional<RunAndWait> run_and_wait(std::string_view schedstat);
// The busy time of the given CPUs in /proc/stat, in its clock ticks: all but
// idle and I/O wait (time the hypervisor took counts as busy).
std::optional<std::uint64_t> busy_ticks(std::string_view stat, std::span<const int> cpus);
// The socket inode a /proc/…/fd link names ("socket:[123]"), if it names one.
std::optional<std::uint64_t> socket_inode(std::string_view link);
// The drops column of the sockets of /proc/net/udp whose inode is in `own`.
// The file lists every socket of the network namespace, on a desktop every
// program's, and only the server's own tell whether it keeps up.
SocketDrops udp_socket_drops(std::string_view proc_net_udp, const std::set<std::uint64_t>& own);
// What the sockets of `after` dropped since `before`; a socket new since then
// dropped all it counts within the period.
std::uint64_t drops_between(const SocketDrops& before, const SocketDrops& after);

// Reads the load every quarter second into the gauge while the registry
// holds kFewConnections or more entries, for good.
boost::asio::awaitable<void> run_load_sampling(std::shared_ptr<ConnectionRegistry> connections,
                                               std::shared_ptr<LoadGauge> gauge);

}  // namespace tessaly
