#pragma once
// The load generator's command line.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaly::bench {

struct Options {
  std::string host;
  std::uint16_t port = 0;
  pid_t server_pid = 0;
  std::size_t connections = 1;
  double duration_s = 10;
  double interval_ms = 15.625;
  std::size_t payload = 100;
  int shards = 4;
  std::size_t dial_concurrency = 32;  // in cycle mode: cycles under way at once
  std::size_t offers = 0;
  std::size_t burst = 0;
  std::size_t cycles = 0;
  std::size_t vanish = 0;
  std::size_t probes = 3;  // per connection, in the cycle and vanish modes
  // Probing starts before the first offer, and each connection is probed from
  // the moment it opens, as when users keep arriving at a busy server.
  bool probe_while_dialing = false;
};

// Exits with a usage line when the arguments make no run.
Options parse_options(int argc, char** argv);

}  // namespace tessaly::bench
