// Binding Requests from many source ports against a STUN server, each socket
// keeping one request in flight; counts the answers and checks each one
// (RFC 5389 framing, our transaction id, an XOR-MAPPED-ADDRESS that names the
// socket we sent from).
//
//   stun-load --target HOST:PORT [--sockets S] [--threads T] [--duration S]
//
// Prints the figures and a line `RESULT {json}`.

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every RFC 5389 message carries this at bytes 4 to 7; XOR-MAPPED-ADDRESS xors its port with the
// top 16 bits and an IPv4 address with all 32.
constexpr std::uint32_t kMagicCookie = 0x2112A442;
// A request left unanswered this long counts as a timeout, and its socket gets a new request.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(200);

struct Counts {
  std::uint64_t answers = 0;
  std::uint64_t malformed = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t late = 0;  // a valid answer to a request already given up
};

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// One socket with one request in flight. id (4 bytes) and seq (8 bytes) together fill the 12-byte
// transaction id. id names the socket, and seq grows by one per request.
struct Probe {
  int fd = -1;
  std::uint32_t id = 0;
  sockaddr_in local{};
  std::uint64_t seq = 0;  // of the request in flight
  Clock::time_point sent_at;
};

enum class Verdict { Answer, Late, Malformed };

// A Binding Success Response to one of this socket's requests, whose
// XOR-MAPPED-ADDRESS is the socket's own address.
Verdict check_answer(std::span<const std::uint8_t> d, const Probe& probe) {
  if (d.size() < 20 || read16(&d[0]) != 0x0101 || read32(&d[4]) != kMagicCookie) return Verdict::Malformed;
  // The header's length must equal exactly the bytes after the 20-byte header, and padded
  // attributes keep the whole a multiple of 4.
  if (read16(&d[2]) != d.size() - 20 || d.size() % 4 != 0) return Verdict::Malformed;
  std::uint32_t id = 0;
  std::uint64_t seq = 0;
  std::memcpy(&id, &d[8], sizeof id);
  std::memcpy(&seq, &d[12], sizeof seq);
  // The id is read back in the same host order send_request wrote it. A seq above the one in
  // flight was never sent, and one below answers an earlier request.
  if (id != probe.id || seq > probe.seq) return Verdict::Malformed;

  bool mapped = false;
  for (std::size_t at = 20; at < d.size();) {
    if (at + 4 > d.size()) return Verdict::Malformed;
    const auto type = read16(&d[at]);
    const auto length = read16(&d[at + 2]);
    // Values are padded to a multiple of 4: length 5 takes 8 bytes, so with its 4-byte head the
    // next attribute starts 12 bytes on.
    const auto padded = (length + 3u) & ~3u;
    if (at + 4 + padded > d.size()) return Verdict::Malformed;
    // 0x0020 is XOR-MAPPED-ADDRESS, whose 8 bytes are a reserved byte, the family (0x01 for IPv4),
    // the port and the address.
    if (type == 0x0020) {
      if (length != 8 || d[at + 5] != 0x01) return Verdict::Malformed;
      const auto port = static_cast<std::uint16_t>(read16(&d[at + 6]) ^ (kMagicCookie >> 16));
      const auto address = read32(&d[at + 8]) ^ kMagicCookie;
      if (port != ntohs(probe.local.sin_port) || address != ntohl(probe.local.sin_addr.s_addr)) {
        return Verdict::Malformed;
      }
      mapped = true;
    }
    at += 4 + padded;
  }
  if (!mapped) return Verdict::Malformed;
  // seq decides only once everything else has passed, so a late answer that is malformed counts as
  // malformed.
  return seq == probe.seq ? Verdict::Answer : Verdict::Late;
}

void send_request(Probe& probe) {
  // Type 0x0001 (Binding Request), length 0 for no attributes, then the cookie; the transaction id
  // follows.
  std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Raising seq first makes any answer still due to the previous request come back Late.
  ++probe.seq;
  std::memcpy(&request[8], &probe.id, sizeof probe.id);
  std::memcpy(&request[12], &probe.seq, sizeof probe.seq);
  probe.sent_at = Clock::now();
  ::send(probe.fd, request, sizeof request, 0);
}

// Keeps every socket of one thread busy until `until`. Each socket starts with a request and gets
// the next when its answer arrives or its request times out.
Counts drive(std::vector<Probe>& probes, Clock::time_point until) {
  Counts counts;
  const int epoll = ::epoll_create1(0);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    epoll_event event{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, probes[i].fd, &event);
    send_request(probes[i]);
  }
  std::vector<epoll_event> events(256);
  std::uint8_t buffer[2048];
  auto next_timeout_check = Clock::now() + kAnswerTimeout;
  while (Clock::now() < until) {
    // The 10 ms wait bounds how late the loop notices `until`, and the timeout check, when nothing
    // arrives.
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < ready; ++e) {
      auto& probe = probes[events[e].data.u64];
      for (;;) {
        // Drains every queued datagram; recv with MSG_DONTWAIT returns -1 once none is left.
        const auto n = ::recv(probe.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        switch (check_answer({buffer, static_cast<std::size_t>(n)}, probe)) {
          case Verdict::Answer:
            ++counts.answers;
            send_request(probe);
            break;
          case Verdict::Late: ++counts.late; break;
          case Verdict::Malformed: ++counts.malformed; break;
        }
      }
    }
    // Checks run at most every 50 ms after the first 200 ms, so a request is given up between 200
    // and a little over 250 ms after it went out.
    if (const auto now = Clock::now(); now >= next_timeout_check) {
      for (auto& probe : probes) {
        if (now - probe.sent_at >= kAnswerTimeout) {
          ++counts.timeouts;
          send_request(probe);
        }
      }
      next_timeout_check = now + kAnswerTimeout / 4;
    }
  }
  ::close(epoll);
  return counts;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: stun-load --target HOST:PORT [--sockets S] [--threads T] [--duration S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  std::size_t socket_count = 256, thread_count = 2;
  double duration_s = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--target") target = argv[i + 1];
    else if (name == "--sockets") socket_count = std::stoul(argv[i + 1]);
    else if (name == "--threads") thread_count = std::stoul(argv[i + 1]);
    else if (name == "--duration") duration_s = std::stod(argv[i + 1]);
    else usage();
  }
  const auto colon = target.rfind(':');
  // Each thread needs at least one socket, and without --target there is no colon, so the run ends
  // in usage.
  if (colon == std::string::npos || thread_count < 1 || socket_count < thread_count) usage();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1))));
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &server.sin_addr) != 1) usage();

  std::vector<std::vector<Probe>> per_thread(thread_count);
  for (std::uint32_t i = 0; i < socket_count; ++i) {
    Probe probe;
    probe.id = i;
    probe.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Connecting fixes the peer, so send needs no address and recv gets datagrams from the server
    // only.
    if (probe.fd < 0 || ::connect(probe.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      std::perror("socket");
      return 1;
    }
    // After connect the socket has a local port and address, which every answer's mapped address
    // must equal.
    socklen_t length = sizeof probe.local;
    ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&probe.local), &length);
    // Round robin: 5 sockets on 2 threads give thread 0 ids 0, 2 and 4, and thread 1 ids 1 and 3.
    per_thread[i % thread_count].push_back(probe);
  }

  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
  std::vector<Counts> results(thread_count);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] { results[t] = drive(per_thread[t], until); });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Counts total;
  for (const auto& c : results) {
    total.answers += c.answers;
    total.malformed += c.malformed;
    total.timeouts += c.timeouts;
    total.late += c.late;
  }
  const double rate = static_cast<double>(total.answers) / elapsed;
  fmt::print("{} sockets: {} answers in {:.1f} s ({:.0f}/s), {} malformed, {} timed out, {} late\n", socket_count,
             total.answers, elapsed, rate, total.malformed, total.timeouts, total.late);
  fmt::print(R"(RESULT {{"sockets":{},"answers":{},"answers_per_s":{:.0f},"malformed":{},"timeouts":{},"late":{}}})"
             "\n",
             socket_count, total.answers, rate, total.malformed, total.timeouts, total.late);
  return 0;
}
