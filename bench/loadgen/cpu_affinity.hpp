#pragma once
// Keeping the load generator's busy threads one to a CPU, so that its own
// scheduling stays out of the round trips it measures; the machine's wake-up
// watchers likewise.

namespace tessaly::bench {

// False when the thread could not be kept there; it then runs as before.
bool keep_calling_thread_on(int cpu);

}  // namespace tessaly::bench
