// Load generator: opens test connections to a server run through
// /webrtc/offer exactly as the browser's test page does, probes them at a
// fixed interval and reports what the server counted, the round trips and
// what the server process spent.
//
//   tessaly-loadgen --server HOST:PORT [--server-pid PID] [--connections N]
//                   [--duration S] [--interval-ms MS] [--payload BYTES]
//                   [--shards K] [--dial-concurrency C] [--probe-while-dialing 0|1]
//   tessaly-loadgen --server HOST:PORT --offers M [--burst B]
//   tessaly-loadgen --server HOST:PORT --cycles N [--probes P] [--dial-concurrency C]
//   tessaly-loadgen --server HOST:PORT --vanish N [--probes P]
//
// The human-readable report goes to standard output, followed by one line
// `RESULT {json}` for the scripts that put runs side by side.

#include "cycles.hpp"
#include "dialing.hpp"
#include "offerer.hpp"
#include "options.hpp"
#include "process_sampler.hpp"

#include <fmt/format.h>
#include <rtc_base/logging.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tessaly;
using namespace tessaly::bench;
using nlohmann::json;

// Connections not under way by then are given up, so a run stays bounded
// when the server cannot keep up.
constexpr auto kDialTimeLimit = std::chrono::seconds(120);
// A server that has just opened hundreds of connections stays busy with them
// for a second or two; probing starts once that has passed, so the figures
// are those of the steady load.
constexpr auto kSettleBeforeProbing = std::chrono::seconds(5);

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run_load(const Options& o) {
  std::vector<std::unique_ptr<Shard>> shards;
  for (int s = 0; s < o.shards; ++s) shards.push_back(make_shard(s, Waiting::polls));
  std::vector<std::shared_ptr<Link>> links;
  for (std::size_t i = 0; i < o.connections; ++i) {
    links.push_back(shards[i % shards.size()]->create_link(Probing::by_shard));
  }

  // Zero when there is no server process to look at.
  const auto server_usage = [&] { return read_process_usage(o.server_pid).value_or(ProcessUsage{}); };
  const ProbeSchedule schedule{std::chrono::nanoseconds(static_cast<std::int64_t>(o.interval_ms * 1e6)), o.payload};
  std::optional<RssPeakSampler> rss_peak;
  ProcessUsage at_open;
  double own_cpu_start = 0;
  Clock::time_point probing_start;
  const auto start_probing = [&] {
    at_open = server_usage();
    if (o.server_pid) rss_peak.emplace(o.server_pid, std::chrono::milliseconds(250));
    own_cpu_start = own_cpu_seconds();
    probing_start = Clock::now();
    for (auto& shard : shards) shard->start_probing(schedule);
    // The moment a script times what it does to the server by.
    fmt::print("probing for {} s\n", o.duration_s);
    std::fflush(stdout);
  };

  const auto before_dial = server_usage();
  if (o.probe_while_dialing) start_probing();
  DialTimes dial_times;
  std::atomic<std::size_t> open{0};
  const auto dial_start = Clock::now();
  // Arrivals at a busy server are offered once each; a run that is to probe
  // every connection dials the refused ones again.
  const auto retry_refused_for = o.probe_while_dialing ? std::chrono::seconds(0) : kDialTimeLimit;
  run_parallel(links.size(), o.dial_concurrency, [&](std::size_t i) {
    if (Clock::now() - dial_start > kDialTimeLimit) {
      dial_times.fail("not dialled within the dial time limit");
    } else if (auto failure = dial(o, *links[i], dial_times, retry_refused_for)) {
      dial_times.fail(std::move(*failure));
    } else {
      ++open;
    }
  });
  const double dial_seconds = static_cast<double>(micros_since(dial_start)) / 1e6;
  fmt::print("opened {} of {} connections in {:.1f} s, {} offers refused for load\n", open.load(), links.size(),
             dial_seconds, dial_times.refusals);
  print_failures(dial_times.failures);
  if (!o.probe_while_dialing) {
    std::this_thread::sleep_for(kSettleBeforeProbing);
    start_probing();
  }
  std::this_thread::sleep_until(probing_start + std::chrono::duration<double>(o.duration_s));
  for (auto& shard : shards) shard->stop_probing();
  const auto at_stop = server_usage();
  const auto own_cpu = own_cpu_seconds() - own_cpu_start;

  // Answers still under way, then one more probe wherever the last one went
  // unanswered, so that each channel's s_rx counts all it received.
  bool synced = false;
  for (int round = 0; round < 10 && !synced; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    synced = true;
    for (auto& shard : shards) synced = shard->resync() && synced;
  }

  LinkCounts total;
  std::uint64_t channels_with_server_loss = 0;
  for (const auto& link : links) {
    const auto c = link->counts();
    total.sent += c.sent;
    total.answered += c.answered;
    total.server_s_rx += c.server_s_rx;
    if (c.server_s_rx < c.sent) ++channels_with_server_loss;
  }
  LatencyHistogram round_trips;
  Timeline timeline;
  for (const auto& shard : shards) {
    round_trips.merge(shard->round_trips());
    timeline.merge(shard->timeline());
  }

  json result = {
      {"connections", o.connections},
      {"open", open.load()},
      {"dial_failures", dial_times.failures.size()},
      {"refused_at_capacity", dial_times.refusals},
      {"dial_seconds", dial_seconds},
      {"duration_s", o.duration_s},
      {"interval_ms", o.interval_ms},
      {"payload", o.payload},
      {"probes_sent", total.sent},
      {"answers", total.answered},
      {"server_counted", total.server_s_rx},
      {"server_lost", total.sent - total.server_s_rx},
      {"return_lost", total.server_s_rx - std::min(total.server_s_rx, total.answered)},
      {"channels_with_server_loss", channels_with_server_loss},
      {"resynced", synced},
      {"rtt_ms", summary_ms(round_trips)},
      {"answer_ms", summary_ms(dial_times.answer)},
      {"offer_to_open_ms", summary_ms(dial_times.to_open)},
      {"loadgen_cpu_seconds", own_cpu},
      {"timeline", timeline.summary()},
  };
  if (rss_peak) {
    result["server_cpu_seconds_dial"] = at_open.cpu_seconds - before_dial.cpu_seconds;
    result["server_cpu_seconds"] = at_stop.cpu_seconds - at_open.cpu_seconds;
    result["server_cpu_cores"] = (at_stop.cpu_seconds - at_open.cpu_seconds) / o.duration_s;
    result["server_rss_before_kib"] = before_dial.rss_kib;
    result["server_rss_open_kib"] = at_open.rss_kib;
    result["server_rss_peak_kib"] = rss_peak->peak_kib();
  }

  fmt::print("probes sent {}, answers {}, counted by the server {} (lost by the server {}, on the way back {})\n",
             total.sent, total.answered, total.server_s_rx, result["server_lost"].get<std::uint64_t>(),
             result["return_lost"].get<std::uint64_t>());
  fmt::print("round trip ms: p50 {} p99 {} max {}\n", result["rtt_ms"]["p50"].dump(), result["rtt_ms"]["p99"].dump(),
             result["rtt_ms"]["max"].dump());
  fmt::print("offer to open ms: p50 {} p99 {} max {}\n", result["offer_to_open_ms"]["p50"].dump(),
             result["offer_to_open_ms"]["p99"].dump(), result["offer_to_open_ms"]["max"].dump());
  if (rss_peak) {
    fmt::print("server: {:.2f} CPU s while probing ({:.2f} cores), RSS {} KiB open, {} KiB peak\n",
               result["server_cpu_seconds"].get<double>(), result["server_cpu_cores"].get<double>(), at_open.rss_kib,
               rss_peak->peak_kib());
  }
  print_record(result);

  // Closing tells the server at once; tearing the stack down would only cost time.
  run_parallel(links.size(), 16, [&](std::size_t i) { links[i]->close(); });
  std::_Exit(0);
}

// One offer at a time, then `burst` offers posted at the same moment.
int run_offers(const Options& o) {
  auto shard = make_shard(0, Waiting::sleeps);
  LatencyHistogram serial;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < o.offers; ++i) {
    auto link = shard->create_link(Probing::by_shard);
    auto offer = link->make_offer(kStepTimeout);
    if (!offer) {
      failures.push_back(offer.error());
      continue;
    }
    const auto posted = Clock::now();
    auto answer = post_offer(o, *offer);
    if (answer) {
      serial.record(micros_since(posted));
    } else {
      failures.push_back(answer.error());
    }
    link->close();
  }

  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::string> offers;
  for (std::size_t i = 0; i < o.burst; ++i) {
    links.push_back(shard->create_link(Probing::by_shard));
    auto offer = links.back()->make_offer(kStepTimeout);
    if (!offer) {
      std::fprintf(stderr, "offer for the burst: %s\n", offer.error().c_str());
      return 1;
    }
    offers.push_back(std::move(*offer));
  }
  LatencyHistogram burst;
  std::mutex burst_mutex;
  std::size_t burst_answered = 0;
  std::barrier start(static_cast<std::ptrdiff_t>(o.burst));
  std::vector<std::thread> posters;
  for (std::size_t i = 0; i < o.burst; ++i) {
    posters.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto posted = Clock::now();
      auto answer = post_offer(o, offers[i]);
      std::lock_guard lock(burst_mutex);
      if (answer) {
        burst.record(micros_since(posted));
        ++burst_answered;
      } else {
        failures.push_back(answer.error());
      }
    });
  }
  for (auto& p : posters) p.join();

  const json result = {{"offers", o.offers},
                       {"serial_answer_ms", summary_ms(serial)},
                       {"burst", o.burst},
                       {"burst_answered", burst_answered},
                       {"burst_answer_ms", summary_ms(burst)},
                       {"failures", failures.size()}};
  fmt::print("one at a time: {} answered, p50 {} ms, p99 {} ms\n", serial.count(),
             result["serial_answer_ms"]["p50"].dump(), result["serial_answer_ms"]["p99"].dump());
  fmt::print("{} at once: {} answered, p50 {} ms, p99 {} ms, max {} ms\n", o.burst, burst_answered,
             result["burst_answer_ms"]["p50"].dump(), result["burst_answer_ms"]["p99"].dump(),
             result["burst_answer_ms"]["max"].dump());
  print_failures(failures);
  print_record(result);
  for (auto& link : links) link->close();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  // The stack's own log lines would cost the load generator more than its probes.
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  if (options.cycles > 0) return run_cycles(options);
  if (options.vanish > 0) return run_vanish(options);
  return options.offers > 0 || options.burst > 0 ? run_offers(options) : run_load(options);
}
