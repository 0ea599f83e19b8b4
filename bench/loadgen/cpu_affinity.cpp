/*
 * Pins the calling thread to a single CPU through a one-CPU affinity mask.
 */
#include "cpu_affinity.hpp"

#include <pthread.h>
#include <sched.h>

namespace tessaly::bench {

bool keep_calling_thread_on(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

}  // namespace tessaly::bench
