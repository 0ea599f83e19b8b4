#pragma once

#include <cstddef>
#include <vector>

namespace tessaly {

// The CPUs this process may run on; empty when they cannot be read.
std::vector<int> usable_cpus();
// How many of them, at least 1.
std::size_t usable_cpu_count();
// How many of `cpus`, as read by usable_cpus(), at least 1.
std::size_t usable_cpu_count(const std::vector<int>& cpus);

}  // namespace tessaly
