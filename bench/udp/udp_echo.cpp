// The plain UDP echo that a probe's round trip is put beside.
//
//   udp-echo serve PORT
//   udp-echo ping HOST:PORT [--duration S] [--interval-ms MS] [--payload BYTES]
//                           [--sockets N] [--threads T]
//
// `ping` sends one datagram per interval from each of N sockets, spread over
// T threads, and reports the round trips like the load generator does, with a
// line `RESULT {json}`.

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: udp-echo serve PORT\n"
               "       udp-echo ping HOST:PORT [--duration S] [--interval-ms MS] [--payload BYTES]\n"
               "                               [--sockets N] [--threads T]\n");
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

// One receive loop per CPU this process may run on, each on a socket of its
// own bound to the same port, so that the kernel spreads the senders over
// them as it does for the server's engine.
int serve(unsigned long port) {
  cpu_set_t cpus;
  const int loops = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
  std::vector<int> sockets;
  for (int i = 0; i < loops; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    // Room for a few milliseconds of datagrams at thousands of senders, as
    // the server's STUN responder asks for.
    const int queue_bytes = 1 << 20;
    const auto address = ipv4("0.0.0.0", port);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail("bind");
    }
    sockets.push_back(fd);
  }
  std::vector<std::thread> threads;
  for (const int fd : sockets) {
    threads.emplace_back([fd] {
      std::vector<char> buffer(65536);
      for (;;) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
        if (n >= 0) {
          ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&source), length);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

double percentile_ms(std::vector<std::int64_t>& sorted_ns, double fraction) {
  if (sorted_ns.empty()) return 0;
  const auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(fraction * sorted_ns.size())));
  return static_cast<double>(sorted_ns[rank - 1]) / 1e6;
}

struct PingPlan {
  sockaddr_in target{};
  std::size_t sockets = 1;
  std::size_t threads = 1;
  Clock::duration interval{};
  std::uint64_t rounds = 0;
  std::size_t payload = 100;
  Clock::time_point start;
};

struct PingCounts {
  std::uint64_t sent = 0;
  std::vector<std::int64_t> round_trips;
};

// The sockets `first`, `first + threads`, ... of the plan. Socket i sends at
// start + k * interval + i * interval / sockets, so the whole plan sends as
// evenly as the load generator does; each datagram carries its send time.
PingCounts ping_sockets(const PingPlan& plan, std::size_t first) {
  std::vector<int> fds;
  std::vector<Clock::duration> offsets;
  const int poller = ::epoll_create1(0);
  if (poller < 0) fail("epoll_create1");
  for (std::size_t i = first; i < plan.sockets; i += plan.threads) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&plan.target), sizeof plan.target) != 0) {
      fail("connect");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0) fail("epoll_ctl");
    fds.push_back(fd);
    offsets.push_back(plan.interval * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(plan.sockets));
  }
  PingCounts counts;
  const std::uint64_t total = plan.rounds * fds.size();
  const auto stop = plan.start + plan.interval * static_cast<std::int64_t>(plan.rounds) + std::chrono::seconds(1);
  std::vector<char> datagram(plan.payload, 'x'), reply(65536);
  std::vector<epoll_event> ready(256);
  while (counts.sent < total || Clock::now() < stop) {
    // Every send that is due, then whatever came back.
    auto next_send = stop;
    while (counts.sent < total) {
      const auto index = counts.sent % fds.size();
      const auto due =
          plan.start + plan.interval * static_cast<std::int64_t>(counts.sent / fds.size()) + offsets[index];
      if (Clock::now() < due) {
        next_send = due;
        break;
      }
      const std::int64_t sent_at = Clock::now().time_since_epoch().count();
      std::memcpy(datagram.data(), &sent_at, sizeof sent_at);
      ::send(fds[index], datagram.data(), datagram.size(), 0);
      ++counts.sent;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_send - Clock::now()).count();
    const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(std::clamp<std::int64_t>(wait, 0, 50)));
    for (int e = 0; e < n; ++e) {
      for (;;) {
        const auto got = ::recv(ready[static_cast<std::size_t>(e)].data.fd, reply.data(), reply.size(), 0);
        if (got < static_cast<ssize_t>(sizeof(std::int64_t))) break;
        std::int64_t sent_at = 0;
        std::memcpy(&sent_at, reply.data(), sizeof sent_at);
        counts.round_trips.push_back(Clock::now().time_since_epoch().count() - sent_at);
      }
    }
  }
  for (const int fd : fds) ::close(fd);
  ::close(poller);
  return counts;
}

int ping(const std::string& target, int argc, char** argv) {
  double duration_s = 10, interval_ms = 15.625;
  PingPlan plan;
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--duration") duration_s = std::stod(argv[i + 1]);
    else if (name == "--interval-ms") interval_ms = std::stod(argv[i + 1]);
    else if (name == "--payload") plan.payload = std::stoul(argv[i + 1]);
    else if (name == "--sockets") plan.sockets = std::stoul(argv[i + 1]);
    else if (name == "--threads") plan.threads = std::stoul(argv[i + 1]);
    else usage();
  }
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || plan.payload < sizeof(std::int64_t) || plan.sockets == 0 || plan.threads == 0) {
    usage();
  }
  plan.threads = std::min(plan.threads, plan.sockets);
  plan.target = ipv4(target.substr(0, colon), std::stoul(target.substr(colon + 1)));
  plan.interval = std::chrono::nanoseconds(static_cast<std::int64_t>(interval_ms * 1e6));
  plan.rounds = static_cast<std::uint64_t>(duration_s * 1e3 / interval_ms);
  plan.start = Clock::now() + std::chrono::milliseconds(100);

  std::vector<PingCounts> counts(plan.threads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < plan.threads; ++t) threads.emplace_back([&, t] { counts[t] = ping_sockets(plan, t); });
  for (auto& thread : threads) thread.join();
  std::uint64_t sent = 0;
  std::vector<std::int64_t> round_trips;
  for (auto& c : counts) {
    sent += c.sent;
    round_trips.insert(round_trips.end(), c.round_trips.begin(), c.round_trips.end());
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
