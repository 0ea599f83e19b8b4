#pragma once
// What every mode shares: posting an offer, bringing a link up, running work
// on a few threads, and the report's pieces.

#include "base/result.hpp"
#include "latency_histogram.hpp"
#include "offerer.hpp"
#include "options.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::bench {

using Clock = std::chrono::steady_clock;

inline constexpr auto kStepTimeout = std::chrono::milliseconds(30'000);

std::uint64_t micros_since(Clock::time_point start);

// count, p50, p99 and max in milliseconds.
nlohmann::json summary_ms(const LatencyHistogram& h);

// The answer SDP of a 200 reply, or why there is none.
Result<std::string> post_offer(const Options& o, const std::string& offer_sdp);

struct DialTimes {
  std::mutex mutex;
  LatencyHistogram answer;   // offer posted → answer received
  LatencyHistogram to_open;  // offer posted → channel open
  std::vector<std::string> failures;
  std::size_t refusals = 0;  // 503 replies, the retried ones too

  void fail(std::string why) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(why));
  }
};

// Offer, answer, open; the reason it failed, or none. An offer refused for
// the server's load is posted again a second later, as a user would press
// start again, for up to `retry_refused_for`.
std::optional<std::string> dial(const Options& o, Link& link, DialTimes& times,
                                std::chrono::seconds retry_refused_for = std::chrono::seconds(60));

// Runs `work(i)` for i in [0, count) on `concurrency` threads.
template <class Work>
void run_parallel(std::size_t count, std::size_t concurrency, Work work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < std::min(count, concurrency); ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  }
  for (auto& w : workers) w.join();
}

void print_failures(const std::vector<std::string>& failures);

// The report's last line, `RESULT {json}`, for the scripts that read it.
void print_record(const nlohmann::json& result);

}  // namespace tessaly::bench
