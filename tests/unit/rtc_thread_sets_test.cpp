#include "rtc/native_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sched.h>

namespace tessaly::rtc_adapter {
namespace {

std::set<int> cpus_of(pid_t tid) {
  cpu_set_t mask;
  std::set<int> cpus;
  if (sched_getaffinity(tid, sizeof mask, &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.insert(cpu);
  }
  return cpus;
}

// The CPUs that the stack's network threads may each run on, by thread name.
std::vector<std::pair<std::string, std::set<int>>> network_threads() {
  std::vector<std::pair<std::string, std::set<int>>> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("webrtc-net-")) threads.emplace_back(name, cpus_of(std::stoi(task.path().filename())));
  }
  return threads;
}

TEST(RtcThreadSets, OneNetworkThreadKeptOnEachCpuTheProcessMayUse) {
  const auto usable = cpus_of(0);
  ASSERT_FALSE(usable.empty());
  const auto engine = make_native_engine(EngineOptions{});

  const auto threads = network_threads();
  ASSERT_EQ(threads.size(), usable.size());
  std::set<int> covered;
  for (const auto& [name, cpus] : threads) {
    ASSERT_EQ(cpus.size(), 1u) << name << " may run on more than one CPU";
    EXPECT_TRUE(usable.contains(*cpus.begin())) << name << " is kept on a CPU the process may not use";
    covered.insert(*cpus.begin());
  }
  EXPECT_EQ(covered, usable) << "two network threads share a CPU";
}

}  // namespace
}  // namespace tessaly::rtc_adapter
