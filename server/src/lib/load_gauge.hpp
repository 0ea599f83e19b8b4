#pragma once
// Whether the server can take one more test without the running ones losing
// probes. A sampler on the runtime reads what the server's threads ran and
// waited to run, how busy its CPUs were, and what the kernel dropped; each
// reservation asks the gauge.
// Below a few connections nothing is refused, so nothing is read then: an idle
// server costs nothing.

#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // Datagrams the kernel dropped for full socket queues over the period.
  std::uint64_t socket_drops = 0;
  // Connections open when the reading was taken.
  std::size_t connections = 0;

  double demand() const { return own + kept_waiting; }
};

// Past this share the answers begin to wait for their CPUs.
inline constexpr double kDemandLimit = 0.75;
// Below this many connections there is little a refusal would protect, and a
// reading is mostly what the offers being answered cost, or the start of the
// server itself.
inline constexpr std::size_t kFewConnections = 32;

// What the given CPUs, the server's own threads and the kernel's UDP queues
// have counted so far.
struct LoadCounters {
  std::chrono::steady_clock::time_point taken;
  std::uint64_t own_run_ns = 0;
  std::uint64_t own_wait_ns = 0;
  std::optional<std::uint64_t> busy_ns;
  std::optional<std::uint64_t> socket_drops;
};
LoadCounters load_counters(std::span<const int> cpus);
// The reading of the period between two of them, on `cpus` CPUs with `open`
// connections open.
LoadReading reading_between(const LoadCounters& before, const LoadCounters& after, std::size_t cpus, std::size_t open);

// Whether one more connection fits beside those the reading saw and the
// `admitted_since`, which cost what the reading's connections cost the server
// on average but do not show in it yet.
bool admits(const LoadReading& reading, std::size_t admitted_since);

class LoadGauge {
 public:
  // Counts the admission when there is room for it; the reading when not.
  // `open` is the number of connections open now.
  std::optional<LoadReading> refusal(std::size_t open);
  void record(const LoadReading& reading);
  // Returns once an offer has found kFewConnections or more open, since the
  // last return. One waiter at a time, on a strand.
  boost::asio::awaitable<void> crowded();

 private:
  std::mutex crowd_mutex_;
  bool crowded_ = false;
  std::optional<runtime::OneshotSender<runtime::Unit>> crowd_waiter_;

  std::atomic<double> own_{0};
  std::atomic<double> kept_waiting_{0};
  std::atomic<std::uint64_t> socket_drops_{0};
  std::atomic<std::size_t> connections_{0};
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
// RcvbufErrors of the Udp lines of /proc/net/snmp.
std::optional<std::uint64_t> udp_receive_buffer_errors(std::string_view snmp);

// Reads the load every quarter second into the gauge while kFewConnections
// or more are open, for good.
boost::asio::awaitable<void> run_load_sampling(std::shared_ptr<ConnectionRegistry> connections,
                                               std::shared_ptr<LoadGauge> gauge);

}  // namespace tessaly
