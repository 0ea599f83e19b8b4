/*
 * One counter per microsecond below kExactBound plus a raw list of larger values keep every
 * percentile exact; percentile walks the counters, then sorts a copy of the list.
 */
#include "latency_histogram.hpp"

#include <algorithm>
#include <cmath>

namespace tessaly::bench {

void LatencyHistogram::record(std::uint64_t micros) {
  ++count_;
  max_ = std::max(max_, micros);
  if (micros < kExactBound) {
    ++buckets_[micros];
  } else {
    beyond_.push_back(micros);
  }
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::uint64_t i = 0; i < kExactBound; ++i) buckets_[i] += other.buckets_[i];
  beyond_.insert(beyond_.end(), other.beyond_.begin(), other.beyond_.end());
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  // A 1-based rank, e.g. p99 of 250 samples is ceil(247.5) = 248; fraction 0 still gives rank 1.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(fraction * count_)));
  std::uint64_t seen = 0;
  for (std::uint64_t i = 0; i < kExactBound; ++i) {
    seen += buckets_[i];
    if (seen >= rank) return i;
  }
  auto beyond = beyond_;
  std::sort(beyond.begin(), beyond.end());
  return beyond[std::min<std::uint64_t>(rank - seen - 1, beyond.size() - 1)];
}

}  // namespace tessaly::bench
