#pragma once
// Which failed sends of one channel reach the log: a peer that stops reading
// makes every send fail, and a few such peers would otherwise flood it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tessaly {

class SendFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // After the first line, at most one per this long.
  static constexpr Clock::duration kLineInterval = std::chrono::seconds(1);

  explicit SendFailureLog(Now now = Clock::now) : now_(now) {}

  // Notes one failure. Nothing when it goes unwritten; otherwise how many
  // failures went unwritten since the previous line. Safe from any thread.
  std::optional<std::uint64_t> note();

 private:
  const Now now_;
  std::atomic<std::uint64_t> unwritten_{0};
  // In the clock's ticks; the first failure is always due.
  std::atomic<Clock::rep> next_line_{std::numeric_limits<Clock::rep>::min()};
};

}  // namespace tessaly
