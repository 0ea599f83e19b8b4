/*
 * Reads this process's CPU affinity mask into a list of CPU numbers and counts them with a floor
 * of one.
 */
#include "base/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>

namespace tessaly {

std::vector<int> usable_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// An empty list, from a failed affinity read, still counts as one CPU.
std::size_t usable_cpu_count(const std::vector<int>& cpus) { return std::max<std::size_t>(1, cpus.size()); }

std::size_t usable_cpu_count() { return usable_cpu_count(usable_cpus()); }

}  // namespace tessaly
