/*
 * Measures how loaded the server is and decides whether to admit another connection.
 * run_load_sampling waits until an offer finds the registry crowded. Then every 250 ms it
 * snapshots counters from /proc: per-thread schedstat, /proc/stat busy ticks of the usable CPUs,
 * and the UDP drop counts of the server's own sockets. It turns each pair of snapshots into a
 * LoadReading for LoadGauge::record, which splits run time between tests and set-ups with TestCost
 * and publishes the figures through atomics. refusal reads those atomics on each admission and
 * counts admissions until the next record.
 */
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
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

namespace asio = boost::asio;

constexpr auto kPeriod = std::chrono::milliseconds(250);

// Splits at spaces and tabs; leading blanks and runs of blanks yield no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // On the last word find_first_of gives npos, which the min clamps to the remaining size.
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// Accepts only a whole decimal text: the empty text, a sign, a trailing byte or a value above 2^64
// - 1 all give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An unreadable file yields the empty text, which each parser here turns into none or an empty
// map.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What every thread of this process ran and waited to run so far.
RunAndWait own_run_and_wait() {
  RunAndWait total;
  std::error_code error;
  // The error_code form makes a missing directory an empty loop instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // A thread whose schedstat cannot be parsed adds nothing instead of failing the total.
    const auto times = run_and_wait(file_text(task.path() / "schedstat")).value_or(RunAndWait{});
    total.run_ns += times.run_ns;
    total.wait_ns += times.wait_ns;
  }
  return total;
}

// The inodes of the sockets this process holds open.
std::set<std::uint64_t> own_socket_inodes() {
  std::set<std::uint64_t> inodes;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code gone;  // a descriptor closed meanwhile
    // A failed read gives an empty path, which socket_inode rejects, so closed descriptors and
    // non-socket links are skipped alike.
    if (const auto inode = socket_inode(std::filesystem::read_symlink(fd.path(), gone).native())) {
      inodes.insert(*inode);
    }
  }
  return inodes;
}

// Counters that went back (threads that ended take their times with them) read as no change.
std::uint64_t growth(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

// How much of what the periods before weighs in the split of the server's
// time: a second ago about a third, so a burst's end shows within a second.
constexpr double kKept = 0.75;

}  // namespace

LoadCounters load_counters(std::span<const int> cpus) {
  // Computed once: 100 ticks per second gives 10,000,000 ns per tick; a sysconf result below 1,
  // such as -1 on failure, is clamped to 1.
  static const auto ns_per_tick = 1'000'000'000 / static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_CLK_TCK)));
  const auto own = own_run_and_wait();
  LoadCounters counters{std::chrono::steady_clock::now(), own.run_ns, own.wait_ns,
                        busy_ticks(file_text("/proc/stat"), cpus),
                        udp_socket_drops(file_text("/proc/self/net/udp"), own_socket_inodes())};
  // busy_ns stays none when /proc/stat lacked one of the CPUs; only a present value is converted
  // to nanoseconds.
  if (counters.busy_ns) *counters.busy_ns *= ns_per_tick;
  return counters;
}

LoadReading reading_between(const LoadCounters& before, const LoadCounters& after, std::size_t cpus,
                            std::size_t tests) {
  // Wall time times CPU count: 250 ms on 4 CPUs gives 1e9 ns of capacity.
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
  // The wait counts only up to what others held: 200 ms of wait against 500 ms held counts 200 ms,
  // against 50 ms it counts 50 ms.
  reading.kept_waiting = static_cast<double>(std::min(wait_ns, others_ns)) / capacity_ns;
  reading.socket_drops = drops_between(before.socket_drops, after.socket_drops);
  reading.tests = tests;
  return reading;
}

// Keeps decayed sums for the normal equations of own ≈ per_test·tests + per_setup·setups. Each
// call scales the old sums by kKept, so a period four calls back weighs 0.75^4 ≈ 0.32.
void TestCost::add(double own, std::size_t tests, std::size_t setups) {
  const auto t = static_cast<double>(tests);
  const auto s = static_cast<double>(setups);
  tests_tests_ = kKept * tests_tests_ + t * t;
  tests_setups_ = kKept * tests_setups_ + t * s;
  setups_setups_ = kKept * setups_setups_ + s * s;
  tests_own_ = kKept * tests_own_ + t * own;
  setups_own_ = kKept * setups_own_ + s * own;
  const auto tests_only = [this] {
    per_test_ = tests_tests_ > 0 ? tests_own_ / tests_tests_ : 0;
    per_setup_ = 0;
  };
  const auto setups_only = [this] {
    per_test_ = 0;
    per_setup_ = setups_own_ / setups_setups_;
  };
  // With no set-ups in the history, all cost goes to tests, or none when there were no tests
  // either; setups_only's division is reached only with setups_setups_ above zero.
  if (setups_setups_ == 0) return tests_only();
  // Determinant of the 2×2 system. When it is within a relative 1e-6 of zero, tests and set-ups
  // grew in proportion and cannot be separated.
  const auto det = tests_tests_ * setups_setups_ - tests_setups_ * tests_setups_;
  if (det <= 1e-6 * tests_tests_ * setups_setups_) return setups_only();
  per_test_ = (tests_own_ * setups_setups_ - setups_own_ * tests_setups_) / det;
  per_setup_ = (setups_own_ * tests_tests_ - tests_own_ * tests_setups_) / det;
  // A negative coefficient drops its variable, and the other alone takes the whole cost.
  if (per_test_ < 0) return setups_only();
  if (per_setup_ < 0) return tests_only();
}

// Example: demand 0.6, per_test 0.01 and 5 admitted since gives 0.6 + 6·0.01 = 0.66, under 0.75,
// so it admits. The +1 counts this connection itself.
bool admits(const LoadReading& reading, std::size_t admitted_since) {
  if (reading.tests < kFewConnections) return true;
  if (reading.socket_drops > 0) return false;
  return reading.demand() + static_cast<double>(admitted_since + 1) * reading.per_test < kDemandLimit;
}

std::optional<LoadReading> LoadGauge::refusal(std::size_t open) {
  if (open >= kFewConnections) {
    std::unique_lock lock(crowd_mutex_);
    auto waiter = std::exchange(crowd_waiter_, std::nullopt);
    // With no parked waiter the flag is left set, so the sampler's next crowded() returns without
    // waiting.
    crowded_ = !waiter;
    lock.unlock();
    // Sent after unlocking, so the wake-up runs without crowd_mutex_ held.
    if (waiter) std::move(*waiter).send({});
  }
  // Each atomic is loaded on its own; the figures are not read as one snapshot.
  const LoadReading reading{own_.load(),      kept_waiting_.load(), setting_up_.load(),
                            per_test_.load(), socket_drops_.load(), tests_.load()};
  if (!admits(reading, admitted_now_.load() + admitted_before_.load())) return reading;
  ++admitted_now_;
  return std::nullopt;
}

void LoadGauge::record(LoadReading reading, TestCost& cost) {
  // exchange takes this period's count and resets it in one step, so each admission lands in
  // exactly one period.
  const auto admitted = admitted_now_.exchange(0);
  // A set-up runs on into the next period (the peer's checks and handshake
  // follow the answer), so those of the period before may still be under way.
  const auto setups = admitted + admitted_before_.load();
  cost.add(reading.own, reading.tests, setups);
  reading.per_test = cost.per_test();
  // Capped at own so that demand()'s test share never goes below zero.
  reading.setting_up = std::min(reading.own, cost.per_setup() * static_cast<double>(setups));
  own_ = reading.own;
  kept_waiting_ = reading.kept_waiting;
  setting_up_ = reading.setting_up;
  per_test_ = reading.per_test;
  socket_drops_ = reading.socket_drops;
  tests_ = reading.tests;
  // This period's admissions become the earlier ones for the next refusal and record.
  admitted_before_ = admitted;
}

asio::awaitable<void> LoadGauge::crowded() {
  auto [waiter, woken] = runtime::oneshot<runtime::Unit>();
  {
    std::lock_guard lock(crowd_mutex_);
    // A crowded offer came since the last return, so the flag is cleared and nothing parks.
    if (std::exchange(crowded_, false)) co_return;
    crowd_waiter_ = std::move(waiter);
  }
  co_await woken.receive();
}

// Only the first two fields of the first line count, the run time and the run-queue wait. A short
// or non-numeric line gives none.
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
    // Sums user, nice, system, irq, softirq and steal, leaving out idle (4) and iowait (5).
    for (const std::size_t field : {1, 2, 3, 6, 7, 8}) {
      const auto ticks = number(fields[field]);
      if (!ticks) return std::nullopt;
      total += *ticks;
    }
    ++found;
  }
  // A requested CPU absent from the file makes the result none rather than a partial sum.
  if (found != cpus.size()) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // "socket:[123]" gives 123; the text between the brackets must be all digits.
  return number(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

SocketDrops udp_socket_drops(std::string_view proc_net_udp, const std::set<std::uint64_t>& own) {
  SocketDrops drops;
  while (!proc_net_udp.empty()) {
    const auto end = std::min(proc_net_udp.find('\n'), proc_net_udp.size());
    const auto fields = words(proc_net_udp.substr(0, end));
    proc_net_udp.remove_prefix(std::min(end + 1, proc_net_udp.size()));
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops; the heading's words do not
    // read as numbers.
    if (fields.size() < 13) continue;
    const auto inode = number(fields[9]);
    const auto dropped = number(fields[12]);
    // Sockets of other programs are left out, and so are lines whose columns do not parse.
    if (inode && dropped && own.contains(*inode)) drops[*inode] = *dropped;
  }
  return drops;
}

std::uint64_t drops_between(const SocketDrops& before, const SocketDrops& after) {
  std::uint64_t total = 0;
  for (const auto& [inode, dropped] : after) {
    const auto earlier = before.find(inode);
    // A socket absent before counts all its drops; a counter that went back counts none.
    total += earlier == before.end() ? dropped : growth(earlier->second, dropped);
  }
  return total;
}

asio::awaitable<void> run_load_sampling(std::shared_ptr<ConnectionRegistry> connections,
                                        std::shared_ptr<LoadGauge> gauge) {
  const auto cpus = usable_cpus();
  const auto cpu_count = usable_cpu_count(cpus);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    co_await gauge->crowded();
    TestCost cost;
    auto last = load_counters(cpus);
    // Each expiry is the previous one plus kPeriod, so samples keep a fixed schedule instead of
    // drifting with the work of each sample.
    timer.expires_at(last.taken);
    // Below kFewConnections the outer loop parks again, and the next crowded spell starts with a
    // fresh TestCost.
    while (connections->count() >= kFewConnections) {
      timer.expires_at(timer.expiry() + kPeriod);
      co_await timer.async_wait(asio::use_awaitable);
      auto now = load_counters(cpus);
      gauge->record(reading_between(last, now, cpu_count, co_await connections->count_testing()), cost);
      last = std::move(now);
    }
  }
}

}  // namespace tessaly
