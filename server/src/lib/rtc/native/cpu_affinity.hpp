#pragma once
// How many CPUs the stack's threads may spread over.

#include <cstddef>

namespace tessaly::rtc_adapter::native {

// The CPUs this process may run on; 0 when they cannot be read.
std::size_t usable_cpu_count();

}  // namespace tessaly::rtc_adapter::native
