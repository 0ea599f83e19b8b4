#include "load_gauge.hpp"

#include "registry.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>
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

// What every thread of this process asked of its CPUs so far.
std::uint64_t own_busy_and_waiting_ns() {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    total += busy_and_waiting_ns(file_text(task.path() / "schedstat")).value_or(0);
  }
  return total;
}

std::size_t usable_cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

bool admits(const LoadReading& reading, std::size_t admitted_since) {
  if (reading.connections < kFewConnections) return true;
  if (reading.socket_drops > 0) return false;
  const double each = reading.demand / static_cast<double>(reading.connections);
  return reading.demand + static_cast<double>(admitted_since + 1) * each < kDemandLimit;
}

std::optional<LoadReading> LoadGauge::refusal(std::size_t open) {
  if (open >= kFewConnections) {
    std::unique_lock lock(crowd_mutex_);
    auto waiter = std::exchange(crowd_waiter_, std::nullopt);
    crowded_ = !waiter;
    lock.unlock();
    if (waiter) std::move(*waiter).send({});
  }
  const LoadReading reading{demand_.load(), socket_drops_.load(), connections_.load()};
  if (!admits(reading, admitted_now_.load() + admitted_before_.load())) return reading;
  ++admitted_now_;
  return std::nullopt;
}

void LoadGauge::record(const LoadReading& reading) {
  demand_ = reading.demand;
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

std::optional<std::uint64_t> busy_and_waiting_ns(std::string_view schedstat) {
  const auto fields = words(schedstat.substr(0, schedstat.find('\n')));
  if (fields.size() < 2) return std::nullopt;
  const auto run = number(fields[0]);
  const auto wait = number(fields[1]);
  if (!run || !wait) return std::nullopt;
  return *run + *wait;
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
  const double cpus = static_cast<double>(usable_cpu_count());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    co_await gauge->crowded();
    auto last_time = std::chrono::steady_clock::now();
    auto last_asked = own_busy_and_waiting_ns();
    auto last_drops = udp_receive_buffer_errors(file_text("/proc/net/snmp"));
    timer.expires_at(last_time);
    std::size_t open = kFewConnections;
    while (open >= kFewConnections) {
      timer.expires_at(timer.expiry() + kPeriod);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = std::chrono::steady_clock::now();
      const auto asked = own_busy_and_waiting_ns();
      const auto drops = udp_receive_buffer_errors(file_text("/proc/net/snmp"));
      const auto elapsed_ns = static_cast<double>(std::chrono::nanoseconds(now - last_time).count());
      open = connections->count();
      // Threads that ended since take their times with them: never below zero.
      const double demand = asked > last_asked ? static_cast<double>(asked - last_asked) / (elapsed_ns * cpus) : 0;
      const std::uint64_t new_drops = drops && last_drops && *drops > *last_drops ? *drops - *last_drops : 0;
      gauge->record({demand, new_drops, open});
      last_time = now;
      last_asked = asked;
      last_drops = drops;
    }
  }
}

}  // namespace tessaly
