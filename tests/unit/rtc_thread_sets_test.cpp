#include "rtc/native_engine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <sched.h>

namespace tessaly::rtc_adapter {
namespace {

namespace asio = boost::asio;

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

// One connection on each thread set: by then every network thread has started
// and named itself.
asio::awaitable<std::size_t> connect_on_every_set(const RtcApi& engine, std::size_t sets) {
  std::size_t created = 0;
  for (std::size_t i = 0; i < sets; ++i) {
    auto connection = co_await engine.create_peer_connection({});
    if (!connection) continue;
    ++created;
    co_await (*connection)->close();
  }
  co_return created;
}

TEST(RtcThreadSets, SeveralNetworkThreadsForEachCpuTheProcessMayUseFreeToRunOnAll) {
  const auto usable = cpus_of(0);
  ASSERT_FALSE(usable.empty());
  const auto sets = kThreadSetsPerCpu * usable.size();
  const auto engine = make_native_engine(EngineOptions{});
  asio::io_context io;
  auto created = asio::co_spawn(io, connect_on_every_set(*engine, sets), asio::use_future);
  io.run_for(std::chrono::seconds(30));
  ASSERT_EQ(created.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(created.get(), sets);

  const auto threads = network_threads();
  EXPECT_EQ(threads.size(), sets);
  // More threads than CPUs, so that the scheduler can even out what each CPU
  // is left by other programs.
  EXPECT_GT(threads.size(), usable.size());
  // A thread kept on one CPU cannot leave it while another program is busy there.
  for (const auto& [name, cpus] : threads) EXPECT_EQ(cpus, usable) << name;
}

}  // namespace
}  // namespace tessaly::rtc_adapter
