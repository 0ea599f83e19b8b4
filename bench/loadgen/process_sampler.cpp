/*
 * Reads another process's CPU time and resident memory from its /proc stat line, and a sampler
 * thread keeps the highest memory seen. A line that cannot be read or parsed gives nullopt, as
 * after the process exits, and the sampler skips that sample.
 */
#include "process_sampler.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaly::bench {

std::optional<ProcessUsage> read_process_usage(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces; the fields after it are fixed.
  const auto after_name = line.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(after_name + 2));
  std::string skipped;
  // State is field 3; utime and stime are fields 14 and 15, rss (pages) 24.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  for (int field = 16; field < 24; ++field) fields >> skipped;
  long long rss_pages = 0;
  fields >> rss_pages;
  if (!fields) return std::nullopt;
  // Ticks over _SC_CLK_TCK give seconds, e.g. 250 ticks at 100 per second is 2.5 s; pages times
  // page size over 1024 give KiB.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ProcessUsage{static_cast<double>(utime + stime) / ticks,
                      static_cast<std::uint64_t>(rss_pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) /
                          1024};
}

// peak_kib_ and stop_ are declared before thread_, so they are constructed before the thread
// starts reading them.
RssPeakSampler::RssPeakSampler(pid_t pid, std::chrono::milliseconds period)
    : thread_([this, pid, period] {
        while (!stop_) {
          if (const auto usage = read_process_usage(pid)) {
            if (usage->rss_kib > peak_kib_) peak_kib_ = usage->rss_kib;
          }
          std::this_thread::sleep_for(period);
        }
      }) {}

RssPeakSampler::~RssPeakSampler() {
  stop_ = true;
  thread_.join();
}

}  // namespace tessaly::bench
