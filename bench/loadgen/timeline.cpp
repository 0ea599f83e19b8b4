/*
 * Sorts probes into whole seconds of their send time after start_ns_. Each second counts its sends
 * and keeps the round trip of every answer, and the vector grows as later seconds come. merge adds
 * another timeline's seconds by index, which lines them up only when both were started at the same
 * time.
 */
#include "timeline.hpp"

#include <algorithm>
#include <cmath>

namespace tessaly::bench {

Timeline::Second& Timeline::at(std::int64_t ns) {
  // Times before the start fall into second 0; 2.5e9 ns after it lands in index 2.
  const auto index = static_cast<std::size_t>(std::max<std::int64_t>(0, ns - start_ns_) / 1'000'000'000);
  if (index >= seconds_.size()) seconds_.resize(index + 1);
  return seconds_[index];
}

void Timeline::sent(std::int64_t send_ns) { ++at(send_ns).sent; }

void Timeline::answered(std::int64_t send_ns, std::uint32_t micros) { at(send_ns).round_trips.push_back(micros); }

void Timeline::merge(const Timeline& other) {
  if (other.seconds_.size() > seconds_.size()) seconds_.resize(other.seconds_.size());
  for (std::size_t i = 0; i < other.seconds_.size(); ++i) {
    seconds_[i].sent += other.seconds_[i].sent;
    auto& mine = seconds_[i].round_trips;
    mine.insert(mine.end(), other.seconds_[i].round_trips.begin(), other.seconds_[i].round_trips.end());
  }
}

nlohmann::json Timeline::summary() const {
  auto records = nlohmann::json::array();
  for (const auto& second : seconds_) {
    auto round_trips = second.round_trips;
    double p99_ms = 0;
    double max_ms = 0;
    if (!round_trips.empty()) {
      // Nearest rank, found on a copy so summary stays const: 150 answers give ceil(148.5) - 1 =
      // 148, the 149th smallest; one answer gives rank 0.
      const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(round_trips.size()))) - 1;
      std::nth_element(round_trips.begin(), round_trips.begin() + static_cast<std::ptrdiff_t>(rank), round_trips.end());
      p99_ms = round_trips[rank] / 1000.0;
      max_ms = *std::max_element(round_trips.begin(), round_trips.end()) / 1000.0;
    }
    records.push_back(
        {{"sent", second.sent}, {"answered", second.round_trips.size()}, {"p99_ms", p99_ms}, {"max_ms", max_ms}});
  }
  return records;
}

}  // namespace tessaly::bench
