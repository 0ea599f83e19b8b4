#pragma once
// Keeping the load generator's busy threads one to a CPU, so that its own
// scheduling stays out of the round trips it measures.

#include <vector>

namespace tessaly::bench {

// The CPUs this process may run on, in order; empty when they cannot be read.
std::vector<int> usable_cpus();

// A thread that cannot be kept on its CPU only runs as before.
void keep_calling_thread_on(int cpu);

}  // namespace tessaly::bench
