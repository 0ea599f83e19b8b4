// How late the machine itself wakes a thread: on each CPU, a thread of
// real-time priority that sleeps 1 ms again and again. Inside this machine
// nothing may run before it, so whatever lateness it sees is the machine's
// own (its hypervisor, its kernel): no program on it can answer sooner.
//
//   wake-lateness --seconds S [--cpus 0,1,...]
//
// Prints, per second, the worst lateness on each CPU, then a RESULT line of
// JSON: per CPU the seconds whose worst lateness reached 1, 2 and 5 ms and
// the worst of all.

#include <fmt/format.h>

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

std::vector<int> cpus_from(const std::string& list) {
  std::vector<int> cpus;
  for (std::size_t at = 0; at < list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    cpus.push_back(std::stoi(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return cpus;
}

std::vector<int> usable_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

void run_on(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    throw std::runtime_error(fmt::format("cannot run on CPU {}", cpu));
  }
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
  int seconds = 10;
  std::vector<int> cpus = usable_cpus();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--cpus") {
      cpus = cpus_from(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: wake-lateness --seconds S [--cpus 0,1,...]\n");
      return 2;
    }
  }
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
  std::string result = "{\"cpus\":[";
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const auto& w = worst[i];
    const auto reached = [&w](std::int64_t us) {
      return std::count_if(w.begin(), w.end(), [us](std::int64_t x) { return x >= us; });
    };
    std::string line;
    for (const auto us : w) line += fmt::format(" {:.2f}", static_cast<double>(us) / 1000);
    fmt::print("CPU {}, worst lateness of each second (ms):{}\n", cpus[i], line);
    result += fmt::format(
        "{}{{\"cpu\":{},\"seconds\":{},\"reached_1ms\":{},\"reached_2ms\":{},\"reached_5ms\":{},\"worst_ms\":{}}}",
        i ? "," : "", cpus[i], w.size(), reached(1000), reached(2000), reached(5000),
        static_cast<double>(*std::max_element(w.begin(), w.end())) / 1000);
  }
  fmt::print("RESULT {}]}}\n", result);
  return 0;
}
