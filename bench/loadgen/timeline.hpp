#pragma once
// What became of the probes sent in each second of a run: how many went out,
// how many were answered and how long the answers took, so that a run shows
// when the server fell behind and when it had caught up again.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace tessaly::bench {

class Timeline {
 public:
  // Times are nanoseconds on the steady clock; `start` is the first second's.
  void start(std::int64_t start_ns) { start_ns_ = start_ns; }
  void sent(std::int64_t send_ns);
  void answered(std::int64_t send_ns, std::uint32_t micros);
  void merge(const Timeline& other);

  // One record per second: sent, answered, p99_ms, max_ms.
  nlohmann::json summary() const;

 private:
  struct Second {
    std::uint64_t sent = 0;
    std::vector<std::uint32_t> round_trips;  // microseconds, one per answer
  };
  Second& at(std::int64_t ns);

  std::int64_t start_ns_ = 0;
  std::vector<Second> seconds_;
};

}  // namespace tessaly::bench
