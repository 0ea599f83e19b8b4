#include "options.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessaly::bench {
namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tessaly-loadgen --server HOST:PORT [--server-pid PID] [--connections N] [--duration S]\n"
               "         [--interval-ms MS] [--payload BYTES] [--shards K] [--dial-concurrency C]\n"
               "       tessaly-loadgen --server HOST:PORT --offers M [--burst B]\n"
               "       tessaly-loadgen --server HOST:PORT --cycles N [--probes P] [--dial-concurrency C] [--shards K]\n"
               "       tessaly-loadgen --server HOST:PORT --vanish N [--probes P] [--dial-concurrency C]\n");
  std::exit(2);
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (name == "--server") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usage();
      o.host = value.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
    } else if (name == "--server-pid") {
      o.server_pid = static_cast<pid_t>(std::stol(value));
    } else if (name == "--connections") {
      o.connections = std::stoul(value);
    } else if (name == "--duration") {
      o.duration_s = std::stod(value);
    } else if (name == "--interval-ms") {
      o.interval_ms = std::stod(value);
    } else if (name == "--payload") {
      o.payload = std::stoul(value);
    } else if (name == "--shards") {
      o.shards = std::stoi(value);
    } else if (name == "--dial-concurrency") {
      o.dial_concurrency = std::stoul(value);
    } else if (name == "--offers") {
      o.offers = std::stoul(value);
    } else if (name == "--burst") {
      o.burst = std::stoul(value);
    } else if (name == "--cycles") {
      o.cycles = std::stoul(value);
    } else if (name == "--vanish") {
      o.vanish = std::stoul(value);
    } else if (name == "--probes") {
      o.probes = std::stoul(value);
    } else {
      usage();
    }
  }
  if (o.host.empty() || o.shards < 1 || o.dial_concurrency < 1) usage();
  if (o.cycles > 0 && o.vanish > 0) usage();
  return o;
}

}  // namespace tessaly::bench
