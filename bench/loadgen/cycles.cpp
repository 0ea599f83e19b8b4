/*
 * Drives the two connection-churn modes over shards whose stack threads sleep while waiting.
 * run_cycles dials, probes and closes one link per cycle on a pool of threads. run_vanish dials
 * and probes every link first, then holds them all until standard input ends. Both use dial() for
 * set-up timing and failure text, probe() for sequential round trips counted into a shared
 * ProbeTally, and tally_record() for the JSON fields their reports share. Each mode ends with
 * std::_Exit, so no destructor runs after the report is printed.
 */
#include "cycles.hpp"

#include "dialing.hpp"
#include "offerer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaly::bench {
namespace {

using nlohmann::json;

// An answer later than this counts as missing: on a local link even a loaded
// server answers within milliseconds.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(10'000);

// Shared by every worker thread of a run, hence atomic; sent grows by o.probes for each probed
// link, however many answers came back.
struct ProbeTally {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> unanswered{0};
};

// The probes of one open link, one round trip after the other; how many went
// unanswered.
std::size_t probe(const Options& o, Link& link, ProbeTally& tally) {
  std::size_t unanswered = 0;
  for (std::size_t p = 0; p < o.probes; ++p) {
    if (!link.round_trip(o.payload, kAnswerTimeout)) ++unanswered;
  }
  // Added once per link after its loop, so concurrent links touch the shared atomics twice each,
  // not once per probe.
  tally.sent += o.probes;
  tally.unanswered += unanswered;
  return unanswered;
}

std::vector<std::unique_ptr<Shard>> make_shards(int count) {
  std::vector<std::unique_ptr<Shard>> shards;
  // Callers pick shard i % size, so at least one shard is expected.
  for (int s = 0; s < count; ++s) shards.push_back(make_shard(s, Waiting::sleeps));
  return shards;
}

json tally_record(const DialTimes& dials, const ProbeTally& tally, std::size_t dial_failures) {
  return {{"dial_failures", dial_failures},
          {"probes_sent", tally.sent.load()},
          {"unanswered_probes", tally.unanswered.load()},
          {"answer_ms", summary_ms(dials.answer)},
          {"offer_to_open_ms", summary_ms(dials.to_open)}};
}

}  // namespace

int run_cycles(const Options& o) {
  const auto shards = make_shards(o.shards);
  DialTimes dials;
  ProbeTally tally;
  std::atomic<std::size_t> dial_failures{0}, completed{0};
  std::mutex cycle_mutex;
  LatencyHistogram cycle_times;
  const auto start = Clock::now();
  run_parallel(o.cycles, o.dial_concurrency, [&](std::size_t i) {
    const auto began = Clock::now();
    // Links go round-robin over the shards; Probing::by_owner keeps the link out of the shard's
    // own tick-driven probing, so only probe() sends on it.
    const auto link = shards[i % shards.size()]->create_link(Probing::by_owner);
    if (auto failure = dial(o, *link, dials)) {
      ++dial_failures;
      dials.fail(fmt::format("cycle {}: {}", i, *failure));
    } else if (const auto unanswered = probe(o, *link, tally); unanswered > 0) {
      dials.fail(fmt::format("cycle {}: {} of {} probes unanswered", i, unanswered, o.probes));
    } else {
      ++completed;
    }
    // Closed on every outcome, a failed dial included, and before the cycle's time is taken, so
    // cycle_ms includes the close.
    link->close();
    // LatencyHistogram has no lock of its own, so the histogram shared by all workers is guarded
    // here.
    std::lock_guard lock(cycle_mutex);
    cycle_times.record(micros_since(began));
  });
  const double seconds = static_cast<double>(micros_since(start)) / 1e6;

  auto result = tally_record(dials, tally, dial_failures);
  result.update({{"cycles", o.cycles},
                 {"completed", completed.load()},
                 {"concurrency", o.dial_concurrency},
                 {"seconds", seconds},
                 {"cycle_ms", summary_ms(cycle_times)}});
  fmt::print("{} of {} cycles completed in {:.1f} s ({} dial failures, {} of {} probes unanswered)\n", completed.load(),
             o.cycles, seconds, dial_failures.load(), tally.unanswered.load(), tally.sent.load());
  print_failures(dials.failures);
  print_record(result);
  // Every connection is closed and gone; tearing the stack down would only cost time.
  std::_Exit(0);
}

int run_vanish(const Options& o) {
  const auto shards = make_shards(o.shards);
  std::vector<std::shared_ptr<Link>> links;
  // All links are made before any is dialled and stay owned by `links`, which keeps them alive
  // through the hold below.
  for (std::size_t i = 0; i < o.vanish; ++i) links.push_back(shards[i % shards.size()]->create_link(Probing::by_owner));
  DialTimes dials;
  ProbeTally tally;
  std::atomic<std::size_t> dial_failures{0}, open{0};
  run_parallel(links.size(), o.dial_concurrency, [&](std::size_t i) {
    if (auto failure = dial(o, *links[i], dials)) {
      ++dial_failures;
      dials.fail(fmt::format("connection {}: {}", i, *failure));
      return;
    }
    ++open;
    if (const auto unanswered = probe(o, *links[i], tally); unanswered > 0) {
      dials.fail(fmt::format("connection {}: {} of {} probes unanswered", i, unanswered, o.probes));
    }
  });

  auto result = tally_record(dials, tally, dial_failures);
  // open counts links whose dial succeeded, whether or not all their probes were answered.
  result.update({{"vanish", o.vanish}, {"open", open.load()}});
  fmt::print("{} of {} connections open and probed ({} of {} probes unanswered); holding them\n", open.load(), o.vanish,
             tally.unanswered.load(), tally.sent.load());
  print_failures(dials.failures);
  print_record(result);

  char buffer[256];
  // Blocks until standard input reaches end of file or read fails, both of which return 0 or less.
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  // Without a close: tearing the connections down would tell the server.
  std::_Exit(0);
}

}  // namespace tessaly::bench
