// Load generator: opens test connections to a server run through
// /webrtc/offer exactly as the browser's test page does, probes them at a
// fixed interval and reports what the server counted, the round trips and
// what the server process spent.
//
//   tessaly-loadgen --server HOST:PORT [--server-pid PID] [--connections N]
//                   [--duration S] [--interval-ms MS] [--payload BYTES]
//                   [--shards K] [--dial-concurrency C]
//   tessaly-loadgen --server HOST:PORT --offers M [--burst B]
//
// The human-readable report goes to standard output, followed by one line
// `RESULT {json}` for the scripts that put runs side by side.

#include "http_post.hpp"
#include "latency_histogram.hpp"
#include "offerer.hpp"
#include "process_sampler.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rtc_base/logging.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace tessaly;
using namespace tessaly::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kStepTimeout = std::chrono::milliseconds(30'000);
// Connections not under way by then are given up, so a run stays bounded
// when the server cannot keep up.
constexpr auto kDialTimeLimit = std::chrono::seconds(120);

struct Options {
  std::string host;
  std::uint16_t port = 0;
  pid_t server_pid = 0;
  std::size_t connections = 1;
  double duration_s = 10;
  double interval_ms = 15.625;
  std::size_t payload = 100;
  int shards = 4;
  std::size_t dial_concurrency = 32;
  std::size_t offers = 0;
  std::size_t burst = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tessaly-loadgen --server HOST:PORT [--server-pid PID] [--connections N] [--duration S]\n"
               "         [--interval-ms MS] [--payload BYTES] [--shards K] [--dial-concurrency C]\n"
               "       tessaly-loadgen --server HOST:PORT --offers M [--burst B]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (name == "--server") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usage();
      o.host = value.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
    } else if (name == "--server-pid") {
      o.server_pid = static_cast<pid_t>(std::stol(value));
    } else if (name == "--connections") {
      o.connections = std::stoul(value);
    } else if (name == "--duration") {
      o.duration_s = std::stod(value);
    } else if (name == "--interval-ms") {
      o.interval_ms = std::stod(value);
    } else if (name == "--payload") {
      o.payload = std::stoul(value);
    } else if (name == "--shards") {
      o.shards = std::stoi(value);
    } else if (name == "--dial-concurrency") {
      o.dial_concurrency = std::stoul(value);
    } else if (name == "--offers") {
      o.offers = std::stoul(value);
    } else if (name == "--burst") {
      o.burst = std::stoul(value);
    } else {
      usage();
    }
  }
  if (o.host.empty() || o.shards < 1 || o.dial_concurrency < 1) usage();
  return o;
}

std::uint64_t micros_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

json summary_ms(const LatencyHistogram& h) {
  const auto ms = [](std::uint64_t us) { return static_cast<double>(us) / 1000.0; };
  return {{"count", h.count()}, {"p50", ms(h.percentile(0.5))}, {"p99", ms(h.percentile(0.99))}, {"max", ms(h.max())}};
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The answer SDP of a 200 reply, or why there is none.
Result<std::string> post_offer(const Options& o, const std::string& offer_sdp) {
  const json body = {{"sdp", {{"type", "offer"}, {"sdp", offer_sdp}}}};
  auto reply = http_post(o.host, o.port, "/webrtc/offer", body.dump(), kStepTimeout);
  if (!reply) return unexpected(reply.error());
  if (reply->status != 200) return unexpected(fmt::format("status {}: {}", reply->status, reply->body));
  try {
    return json::parse(reply->body).at("sdp").at("sdp").get<std::string>();
  } catch (const json::exception& e) {
    return unexpected(std::string("unreadable answer: ") + e.what());
  }
}

struct DialTimes {
  std::mutex mutex;
  LatencyHistogram answer;   // offer posted → answer received
  LatencyHistogram to_open;  // offer posted → channel open
  std::vector<std::string> failures;

  void fail(std::string why) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(why));
  }
};

// Offer, answer, open; the reason it failed, or none.
std::optional<std::string> dial(const Options& o, Link& link, DialTimes& times) {
  auto offer = link.make_offer(kStepTimeout);
  if (!offer) return "offer: " + offer.error();
  const auto posted = Clock::now();
  auto answer = post_offer(o, *offer);
  if (!answer) return "post: " + answer.error();
  const auto answer_us = micros_since(posted);
  if (auto accepted = link.accept_answer(*answer, kStepTimeout); !accepted) return "answer: " + accepted.error();
  if (!link.wait_open(kStepTimeout)) return "channel did not open";
  const auto open_us = micros_since(posted);
  std::lock_guard lock(times.mutex);
  times.answer.record(answer_us);
  times.to_open.record(open_us);
  return std::nullopt;
}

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

void print_failures(const std::vector<std::string>& failures) {
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) fmt::print("  failure: {}\n", failures[i]);
}

int run_load(const Options& o) {
  std::vector<std::unique_ptr<Shard>> shards;
  for (int s = 0; s < o.shards; ++s) shards.push_back(make_shard(s));
  std::vector<std::shared_ptr<Link>> links;
  for (std::size_t i = 0; i < o.connections; ++i) links.push_back(shards[i % shards.size()]->create_link());

  // Zero when there is no server process to look at.
  const auto server_usage = [&] { return read_process_usage(o.server_pid).value_or(ProcessUsage{}); };
  const auto before_dial = server_usage();
  DialTimes dial_times;
  std::atomic<std::size_t> open{0};
  const auto dial_start = Clock::now();
  run_parallel(links.size(), o.dial_concurrency, [&](std::size_t i) {
    if (Clock::now() - dial_start > kDialTimeLimit) {
      dial_times.fail("not dialled within the dial time limit");
    } else if (auto failure = dial(o, *links[i], dial_times)) {
      dial_times.fail(std::move(*failure));
    } else {
      ++open;
    }
  });
  const double dial_seconds = static_cast<double>(micros_since(dial_start)) / 1e6;
  fmt::print("opened {} of {} connections in {:.1f} s\n", open.load(), links.size(), dial_seconds);
  print_failures(dial_times.failures);

  const auto at_open = server_usage();
  std::optional<RssPeakSampler> rss_peak;
  if (o.server_pid) rss_peak.emplace(o.server_pid, std::chrono::milliseconds(250));

  const auto own_cpu_start = own_cpu_seconds();
  const ProbeSchedule schedule{std::chrono::nanoseconds(static_cast<std::int64_t>(o.interval_ms * 1e6)), o.payload};
  for (auto& shard : shards) shard->start_probing(schedule);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration_s));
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
  for (const auto& shard : shards) round_trips.merge(shard->round_trips());

  json result = {
      {"connections", o.connections},
      {"open", open.load()},
      {"dial_failures", dial_times.failures.size()},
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
               result["server_cpu_seconds"].get<double>(), result["server_cpu_cores"].get<double>(),
               at_open.rss_kib, rss_peak->peak_kib());
  }
  fmt::print("RESULT {}\n", result.dump());
  std::fflush(stdout);

  // Closing tells the server at once; tearing the stack down would only cost time.
  run_parallel(links.size(), 16, [&](std::size_t i) { links[i]->close(); });
  std::_Exit(0);
}

// One offer at a time, then `burst` offers posted at the same moment.
int run_offers(const Options& o) {
  auto shard = make_shard(0);
  LatencyHistogram serial;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < o.offers; ++i) {
    auto link = shard->create_link();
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
    links.push_back(shard->create_link());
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

  const json result = {{"offers", o.offers}, {"serial_answer_ms", summary_ms(serial)}, {"burst", o.burst},
                       {"burst_answered", burst_answered},   {"burst_answer_ms", summary_ms(burst)},
                       {"failures", failures.size()}};
  fmt::print("one at a time: {} answered, p50 {} ms, p99 {} ms\n", serial.count(),
             result["serial_answer_ms"]["p50"].dump(), result["serial_answer_ms"]["p99"].dump());
  fmt::print("{} at once: {} answered, p50 {} ms, p99 {} ms, max {} ms\n", o.burst, burst_answered,
             result["burst_answer_ms"]["p50"].dump(), result["burst_answer_ms"]["p99"].dump(),
             result["burst_answer_ms"]["max"].dump());
  print_failures(failures);
  fmt::print("RESULT {}\n", result.dump());
  std::fflush(stdout);
  for (auto& link : links) link->close();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  // The stack's own log lines would cost the load generator more than its probes.
  rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  return options.offers > 0 || options.burst > 0 ? run_offers(options) : run_load(options);
}
