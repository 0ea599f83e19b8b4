#pragma once
// Whether the server can take one more test without the running ones losing
// probes. A sampler on the runtime reads what the server's threads asked of
// their CPUs and what the kernel dropped; each reservation asks the gauge.
// Below a few connections nothing is refused, so nothing is read then: an idle
// server costs nothing.

#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tessaly {

class ConnectionRegistry;

struct LoadReading {
  // CPU time the server's threads ran or waited to run over the last period,
  // as a share of the time of the CPUs it may use: waiting counts, because
  // a thread that waits for its CPU answers late.
  double demand = 0;
  // Datagrams the kernel dropped for full socket queues over the period.
  std::uint64_t socket_drops = 0;
  // Connections open when the reading was taken.
  std::size_t connections = 0;
};

// Past this share the answers begin to wait for their CPUs.
inline constexpr double kDemandLimit = 0.75;
// Below this many connections there is little a refusal would protect, and a
// reading is mostly what the offers being answered cost, or the start of the
// server itself.
inline constexpr std::size_t kFewConnections = 32;

// Whether one more connection fits beside those the reading saw and the
// `admitted_since`, which cost what the reading's connections cost on
// average but do not show in it yet.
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

  std::atomic<double> demand_{0};
  std::atomic<std::uint64_t> socket_drops_{0};
  std::atomic<std::size_t> connections_{0};
  // A new connection starts to cost only once its offer is answered and
  // its channel open: admissions of this period and the one before.
  std::atomic<std::size_t> admitted_now_{0};
  std::atomic<std::size_t> admitted_before_{0};
};

// The run and run-queue times, in nanoseconds, of one /proc/…/schedstat.
std::optional<std::uint64_t> busy_and_waiting_ns(std::string_view schedstat);
// RcvbufErrors of the Udp lines of /proc/net/snmp.
std::optional<std::uint64_t> udp_receive_buffer_errors(std::string_view snmp);

// Reads the load every quarter second into the gauge while kFewConnections
// or more are open, for good.
boost::asio::awaitable<void> run_load_sampling(std::shared_ptr<ConnectionRegistry> connections,
                                               std::shared_ptr<LoadGauge> gauge);

}  // namespace tessaly
