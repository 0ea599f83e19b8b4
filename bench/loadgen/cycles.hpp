#pragma once
// The soak's two ways of using up connections: whole connect–probe–close
// cycles, and clients that open, probe and are then never heard from again.

#include "options.hpp"

namespace tessaly::bench {

// `cycles` cycles, `dial_concurrency` of them under way at once, each closed
// properly once its probes were answered.
int run_cycles(const Options& o);

// Opens `vanish` connections, probes each, reports, and then holds them
// without another packet until standard input ends, when it leaves without
// closing any: whoever runs it cuts the traffic and kills it.
int run_vanish(const Options& o);

}  // namespace tessaly::bench
