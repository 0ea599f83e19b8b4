#pragma once
// Keeping the stack's busy threads one to a CPU.

#include <vector>

namespace tessaly::rtc_adapter::native {

// The CPUs this process may run on, in order; empty when they cannot be read.
std::vector<int> usable_cpus();

// Left to roam, two busy network threads were at times stacked on one CPU for
// a tenth of a second while another CPU idled, and every connection of both
// waited. A thread that cannot be kept on its CPU only runs as before.
void keep_calling_thread_on(int cpu);

}  // namespace tessaly::rtc_adapter::native
