// The plain UDP echo that a probe's round trip is put beside.
//
//   udp-echo serve PORT
//   udp-echo ping HOST:PORT [--duration S] [--interval-ms MS] [--payload BYTES]
//
// `ping` sends one datagram per interval and reports the round trips like the
// load generator does, with a line `RESULT {json}`.

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: udp-echo serve PORT\n"
               "       udp-echo ping HOST:PORT [--duration S] [--interval-ms MS] [--payload BYTES]\n");
  std::exit(2);
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in ipv4(const std::string& host, unsigned long port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) usage();
  return address;
}

int serve(unsigned long port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto address = ipv4("0.0.0.0", port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n >= 0) ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&source), length);
  }
}

double percentile_ms(std::vector<std::int64_t>& sorted_ns, double fraction) {
  if (sorted_ns.empty()) return 0;
  const auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(fraction * sorted_ns.size())));
  return static_cast<double>(sorted_ns[rank - 1]) / 1e6;
}

int ping(const std::string& target, int argc, char** argv) {
  double duration_s = 10, interval_ms = 15.625;
  std::size_t payload = 100;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--duration") duration_s = std::stod(argv[i + 1]);
    else if (name == "--interval-ms") interval_ms = std::stod(argv[i + 1]);
    else if (name == "--payload") payload = std::stoul(argv[i + 1]);
    else usage();
  }
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || payload < sizeof(std::uint64_t)) usage();
  const auto address = ipv4(target.substr(0, colon), std::stoul(target.substr(colon + 1)));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");

  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(interval_ms * 1e6));
  const auto count = static_cast<std::uint64_t>(duration_s * 1e3 / interval_ms);
  std::vector<Clock::time_point> sent_at(count);
  std::vector<std::int64_t> round_trips;
  std::vector<char> datagram(payload, 'x'), reply(65536);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  // Sends on schedule and reads whatever comes back in between.
  while (sent < count || Clock::now() < start + interval * static_cast<std::int64_t>(count) + std::chrono::seconds(1)) {
    const auto next_send = start + interval * static_cast<std::int64_t>(sent);
    if (sent < count && Clock::now() >= next_send) {
      std::memcpy(datagram.data(), &sent, sizeof sent);
      sent_at[sent] = Clock::now();
      if (::send(fd, datagram.data(), datagram.size(), 0) >= 0) ++sent;
      continue;
    }
    const auto wait = sent < count ? next_send - Clock::now() : std::chrono::milliseconds(50);
    pollfd readable{fd, POLLIN, 0};
    const int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&readable, 1, std::max(timeout_ms, 0)) <= 0) continue;
    const auto n = ::recv(fd, reply.data(), reply.size(), 0);
    std::uint64_t seq = 0;
    if (n < static_cast<ssize_t>(sizeof seq)) continue;
    std::memcpy(&seq, reply.data(), sizeof seq);
    if (seq < sent) round_trips.push_back((Clock::now() - sent_at[seq]).count());
  }

  std::sort(round_trips.begin(), round_trips.end());
  const double p50 = percentile_ms(round_trips, 0.5), p99 = percentile_ms(round_trips, 0.99);
  const double max = round_trips.empty() ? 0 : static_cast<double>(round_trips.back()) / 1e6;
  fmt::print("sent {}, answered {}; round trip ms: p50 {:.3f} p99 {:.3f} max {:.3f}\n", sent, round_trips.size(), p50,
             p99, max);
  fmt::print(R"(RESULT {{"sent":{},"answers":{},"rtt_ms":{{"p50":{},"p99":{},"max":{}}}}})"
             "\n",
             sent, round_trips.size(), p50, p99, max);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  const std::string mode = argv[1];
  if (mode == "serve") return serve(std::stoul(argv[2]));
  if (mode == "ping") return ping(argv[2], argc - 3, argv + 3);
  usage();
}
