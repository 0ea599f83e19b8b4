#include "load_gauge.hpp"

#include "base/usable_cpus.hpp"
#include "registry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

namespace asio = boost::asio;

constexpr auto kPeriod = std::chrono::milliseconds(250);

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What every thread of this process ran and waited to run so far.
RunAndWait own_run_and_wait() {
  RunAndWait total;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto times = run_and_wait(file_text(task.path() / "schedstat")).value_or(RunAndWait{});
    total.run_ns += times.run_ns;
    total.wait_ns += times.wait_ns;
  }
  return total;
}

// Counters that went back (threads that ended take their times with them) read as no change.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

LoadCounters load_counters(std::span<const int> cpus) {
  static const auto ns_per_tick = 1'000'000'000 / static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_CLK_TCK)));
  const auto own = own_run_and_wait();
  LoadCounters counters{std::chrono::steady_clock::now(), own.run_ns, own.wait_ns,
                        busy_ticks(file_text("/proc/stat"), cpus),
                        udp_receive_buffer_errors(file_text("/proc/net/snmp"))};
  if (counters.busy_ns) *counters.busy_ns *= ns_per_tick;
  return counters;
}

LoadReading reading_between(const LoadCounters& before, const LoadCounters& after, std::size_t cpus, std::size_t open) {
  const auto capacity_ns =
      static_cast<double>(std::chrono::nanoseconds(after.taken - before.taken).count()) * static_cast<double>(cpus);
  const auto run_ns = growth(before.own_run_ns, after.own_run_ns);
  const auto wait_ns = growth(before.own_wait_ns, after.own_wait_ns);
  // What the CPUs were busy with beyond the server's threads, other programs
  // held; a wait beyond that was for the server's own threads. The kernel
  // counts busy time in ticks, so over a short period it may read below what
  // the server's threads ran.
  const auto others_ns =
      before.busy_ns && after.busy_ns ? growth(run_ns, growth(*before.busy_ns, *after.busy_ns)) : wait_ns;
  LoadReading reading;
  reading.own = static_cast<double>(run_ns) / capacity_ns;
  reading.kept_waiting = static_cast<double>(std::min(wait_ns, others_ns)) / capacity_ns;
  reading.socket_drops =
      before.socket_drops && after.socket_drops ? growth(*before.socket_drops, *after.socket_drops) : 0;
  reading.connections = open;
  return reading;
}

bool admits(const LoadReading& reading, std::size_t admitted_since) {
  if (reading.connections < kFewConnections) return true;
  if (reading.socket_drops > 0) return false;
  const double each = reading.own / static_cast<double>(reading.connections);
  return reading.demand() + static_cast<double>(admitted_since + 1) * each < kDemandLimit;
}

std::optional<LoadReading> LoadGauge::refusal(std::size_t open) {
  if (open >= kFewConnections) {
    std::unique_lock lock(crowd_mutex_);
    auto waiter = std::exchange(crowd_waiter_, std::nullopt);
    crowded_ = !waiter;
    lock.unlock();
    if (waiter) std::move(*waiter).send({});
  }
  const LoadReading reading{own_.load(), kept_waiting_.load(), socket_drops_.load(), connections_.load()};
  if (!admits(reading, admitted_now_.load() + admitted_before_.load())) return reading;
  ++admitted_now_;
  return std::nullopt;
}

void LoadGauge::record(const LoadReading& reading) {
  own_ = reading.own;
  kept_waiting_ = reading.kept_waiting;
  socket_drops_ = reading.socket_drops;
  connections_ = reading.connections;
  admitted_before_ = admitted_now_.exchange(0);
}

asio::awaitable<void> LoadGauge::crowded() {
  auto [waiter, woken] = runtime::oneshot<runtime::Unit>();
  {
    std::lock_guard lock(crowd_mutex_);
    if (std::exchange(crowded_, false)) co_return;
    crowd_waiter_ = std::move(waiter);
  }
  co_await woken.receive();
}

std::optional<RunAndWait> run_and_wait(std::string_view schedstat) {
  const auto fields = words(schedstat.substr(0, schedstat.find('\n')));
  if (fields.size() < 2) return std::nullopt;
  const auto run = number(fields[0]);
  const auto wait = number(fields[1]);
  if (!run || !wait) return std::nullopt;
  return RunAndWait{*run, *wait};
}

std::optional<std::uint64_t> busy_ticks(std::string_view stat, std::span<const int> cpus) {
  std::uint64_t total = 0;
  std::size_t found = 0;
  while (!stat.empty()) {
    const auto end = std::min(stat.find('\n'), stat.size());
    const auto fields = words(stat.substr(0, end));
    stat.remove_prefix(std::min(end + 1, stat.size()));
    // cpuN user nice system idle iowait irq softirq steal …
    if (fields.size() < 9 || !fields[0].starts_with("cpu") || fields[0].size() == 3) continue;
    const auto cpu = number(fields[0].substr(3));
    if (!cpu || std::find(cpus.begin(), cpus.end(), static_cast<int>(*cpu)) == cpus.end()) continue;
    for (const std::size_t field : {1, 2, 3, 6, 7, 8}) {
      const auto ticks = number(fields[field]);
      if (!ticks) return std::nullopt;
      total += *ticks;
    }
    ++found;
  }
  if (found != cpus.size()) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> udp_receive_buffer_errors(std::string_view snmp) {
  // Two lines start with "Udp:": the names, then the values.
  std::optional<std::vector<std::string_view>> names;
  while (!snmp.empty()) {
    const auto end = std::min(snmp.find('\n'), snmp.size());
    const auto line = snmp.substr(0, end);
    snmp.remove_prefix(std::min(end + 1, snmp.size()));
    if (!line.starts_with("Udp: ")) continue;
    if (!names) {
      names = words(line);
      continue;
    }
    const auto values = words(line);
    for (std::size_t i = 1; i < names->size() && i < values.size(); ++i) {
      if ((*names)[i] == "RcvbufErrors") return number(values[i]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

asio::awaitable<void> run_load_sampling(std::shared_ptr<ConnectionRegistry> connections,
                                        std::shared_ptr<LoadGauge> gauge) {
  const auto cpus = usable_cpus();
  const auto cpu_count = usable_cpu_count(cpus);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    co_await gauge->crowded();
    auto last = load_counters(cpus);
    timer.expires_at(last.taken);
    std::size_t open = kFewConnections;
    while (open >= kFewConnections) {
      timer.expires_at(timer.expiry() + kPeriod);
      co_await timer.async_wait(asio::use_awaitable);
      auto now = load_counters(cpus);
      open = connections->count();
      gauge->record(reading_between(last, now, cpu_count, open));
      last = now;
    }
  }
}

}  // namespace tessaly
