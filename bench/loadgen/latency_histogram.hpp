#pragma once
// Round-trip and set-up times in microseconds, with exact percentiles up to a
// bound and the exact maximum beyond it.

#include <cstdint>
#include <vector>

namespace tessaly::bench {

class LatencyHistogram {
 public:
  void record(std::uint64_t micros);
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest value that at least `fraction` of the samples do not exceed.
  std::uint64_t percentile(double fraction) const;

 private:
  static constexpr std::uint64_t kExactBound = 200'000;  // 200 ms

  std::vector<std::uint32_t> buckets_ = std::vector<std::uint32_t>(kExactBound, 0);
  std::vector<std::uint64_t> beyond_;  // rare: kept exactly
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace tessaly::bench
