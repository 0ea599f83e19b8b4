/*
 * Counts the CPUs in this process's affinity mask through sched_getaffinity, giving 0 when the
 * call fails.
 */
#include "rtc/native/cpu_affinity.hpp"

#include <sched.h>

namespace tessaly::rtc_adapter::native {

std::size_t usable_cpu_count() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&cpus));
}

}  // namespace tessaly::rtc_adapter::native
