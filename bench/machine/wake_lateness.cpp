// How late the machine itself wakes a thread: on each CPU, a thread of
// real-time priority that sleeps 1 ms again and again. Inside this machine
// nothing may run before it, so whatever lateness it sees is the machine's
// own (its hypervisor, its kernel): no program on it can answer sooner.
//
//   wake-lateness --seconds S
//
// Watches every CPU it may run on (taskset narrows them). Prints, per second,
// the worst lateness on each CPU, then a RESULT line of JSON: per CPU the
// seconds whose worst lateness reached 1, 2 and 5 ms and the worst of all.

#include "base/usable_cpus.hpp"
#include "cpu_affinity.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void run_on(int cpu) {
  if (!tessaly::bench::keep_calling_thread_on(cpu)) throw std::runtime_error(fmt::format("cannot run on CPU {}", cpu));
  const sched_param param{.sched_priority = 50};
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    throw std::runtime_error("real-time priority needs root");
  }
}

constexpr std::int64_t kSleepNs = 1'000'000;

// The worst lateness of each second, in microseconds.
std::vector<std::int64_t> watch(int cpu, int seconds) {
  run_on(cpu);
  std::vector<std::int64_t> worst(static_cast<std::size_t>(seconds), 0);
  const auto start = now_ns();
  for (;;) {
    const auto before = now_ns();
    const auto second = static_cast<std::size_t>((before - start) / 1'000'000'000);
    if (second >= worst.size()) break;
    const timespec pause{0, kSleepNs};
    nanosleep(&pause, nullptr);
    worst[second] = std::max(worst[second], (now_ns() - before - kSleepNs) / 1000);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc == 3 && std::string(argv[1]) == "--seconds" ? std::atoi(argv[2]) : 0;
  if (seconds < 1) {
    std::fprintf(stderr, "usage: wake-lateness --seconds S\n");
    return 2;
  }
  const std::vector<int> cpus = tessaly::usable_cpus();
  std::vector<std::vector<std::int64_t>> worst(cpus.size());
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          worst[i] = watch(cpus[i], seconds);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          failed = true;
        }
      });
    }
  }
  if (failed) return 1;
  auto result = nlohmann::json::array();
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const auto& w = worst[i];
    const auto reached = [&w](std::int64_t us) {
      return std::count_if(w.begin(), w.end(), [us](std::int64_t x) { return x >= us; });
    };
    std::string line;
    for (const auto us : w) line += fmt::format(" {:.2f}", static_cast<double>(us) / 1000);
    fmt::print("CPU {}, worst lateness of each second (ms):{}\n", cpus[i], line);
    result.push_back({{"cpu", cpus[i]},
                      {"seconds", w.size()},
                      {"reached_1ms", reached(1000)},
                      {"reached_2ms", reached(2000)},
                      {"reached_5ms", reached(5000)},
                      {"worst_ms", static_cast<double>(*std::max_element(w.begin(), w.end())) / 1000}});
  }
  fmt::print("RESULT {}\n", nlohmann::json{{"cpus", result}}.dump());
  return 0;
}
