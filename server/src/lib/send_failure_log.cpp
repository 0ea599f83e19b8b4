#include "send_failure_log.hpp"

namespace tessaly {

std::optional<std::uint64_t> SendFailureLog::note() {
  const auto now = now_().time_since_epoch().count();
  auto due = next_line_.load(std::memory_order_relaxed);
  // Of failures at the same moment, one writes the line and the rest count.
  if (now < due || !next_line_.compare_exchange_strong(due, now + kLineInterval.count(), std::memory_order_relaxed)) {
    unwritten_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return unwritten_.exchange(0, std::memory_order_relaxed);
}

}  // namespace tessaly
