#pragma once
// CPU time and resident memory of another process, read from /proc.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace tessaly::bench {

struct ProcessUsage {
  double cpu_seconds = 0;  // user + system since the process started
  std::uint64_t rss_kib = 0;
};

std::optional<ProcessUsage> read_process_usage(pid_t pid);

// Samples the resident memory every `period` on a thread of its own and keeps
// the peak.
class RssPeakSampler {
 public:
  RssPeakSampler(pid_t pid, std::chrono::milliseconds period);
  ~RssPeakSampler();
  std::uint64_t peak_kib() const { return peak_kib_; }

 private:
  std::atomic<std::uint64_t> peak_kib_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaly::bench
