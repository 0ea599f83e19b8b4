/*
 * Turns the command line into Options. Arguments come as name and value pairs. `--server` is split
 * at its last colon into host and port. Any other known name is looked up in kNumbers, whose
 * reader parses the value as its member's type. The run ends through usage with status 2 on an
 * unknown name, a name without a value, no host, fewer than one shard or dialer, or both cycles
 * and vanish set.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <type_traits>

namespace tessaly::bench {
namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tessaly-loadgen --server HOST:PORT [--server-pid PID] [--connections N] [--duration S]\n"
               "         [--interval-ms MS] [--payload BYTES] [--shards K] [--dial-concurrency C]\n"
               "         [--probe-while-dialing 0|1]\n"
               "       tessaly-loadgen --server HOST:PORT --offers M [--burst B]\n"
               "       tessaly-loadgen --server HOST:PORT --cycles N [--probes P] [--dial-concurrency C] [--shards K]\n"
               "       tessaly-loadgen --server HOST:PORT --vanish N [--probes P] [--dial-concurrency C]\n");
  std::exit(2);
}

// Reads `value` into the member, as the member's type reads numbers.
template <auto Member>
void read_number(Options& o, const std::string& value) {
  using Number = std::remove_cvref_t<decltype(o.*Member)>;
  // The branch is picked at compile time: the two doubles read through stod, and pid_t and int
  // read through stoll.
  if constexpr (std::is_floating_point_v<Number>) {
    o.*Member = std::stod(value);
  } else if constexpr (std::is_unsigned_v<Number>) {
    // bool counts as unsigned here, so --probe-while-dialing reads through stoull and any nonzero
    // number, 2 as well as 1, turns it on.
    o.*Member = static_cast<Number>(std::stoull(value));
  } else {
    o.*Member = static_cast<Number>(std::stoll(value));
  }
}

using NumberReader = void (*)(Options&, const std::string&);

const std::map<std::string_view, NumberReader> kNumbers{
    {"--server-pid", read_number<&Options::server_pid>},
    {"--connections", read_number<&Options::connections>},
    {"--duration", read_number<&Options::duration_s>},
    {"--interval-ms", read_number<&Options::interval_ms>},
    {"--payload", read_number<&Options::payload>},
    {"--shards", read_number<&Options::shards>},
    {"--dial-concurrency", read_number<&Options::dial_concurrency>},
    {"--offers", read_number<&Options::offers>},
    {"--burst", read_number<&Options::burst>},
    {"--cycles", read_number<&Options::cycles>},
    {"--vanish", read_number<&Options::vanish>},
    {"--probes", read_number<&Options::probes>},
    {"--probe-while-dialing", read_number<&Options::probe_while_dialing>},
};

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // The value is taken along with its name, so a last name with nothing after it ends in usage.
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (name == "--server") {
      // rfind splits at the final colon, so in HOST:7000 everything before it is the host and 7000
      // the port.
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usage();
      o.host = value.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)));
    } else if (const auto number = kNumbers.find(name); number != kNumbers.end()) {
      number->second(o, value);
    } else {
      usage();
    }
  }
  if (o.host.empty() || o.shards < 1 || o.dial_concurrency < 1) usage();
  // Cycle and vanish runs are separate modes, so asking for both is refused.
  if (o.cycles > 0 && o.vanish > 0) usage();
  return o;
}

}  // namespace tessaly::bench
