/*
 * Sends one JSON POST over a fresh IPv4 TCP connection and reads the whole reply until the server
 * closes, which the "Connection: close" header asks for. A small RAII Socket closes the descriptor
 * on every return path. The timeout is applied to each send and receive call, not to the exchange
 * as a whole. Only the status code and the body after the blank line are kept.
 */
#include "http_post.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tessaly::bench {
namespace {

// Owns one descriptor; copying is deleted so it is closed exactly once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string system_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Status code and body of a reply read until the server closes.
Result<HttpReply> parse_reply(const std::string& raw) {
  const auto header_end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || header_end == std::string::npos) {
    return unexpected(std::string("malformed HTTP reply"));
  }
  // atoi reads the digits after "HTTP/1.1 ", e.g. 503 from "HTTP/1.1 503 Service Unavailable"; the
  // headers are dropped and the body is everything after the first blank line.
  return HttpReply{std::atoi(raw.c_str() + 9), raw.substr(header_end + 4)};
}

}  // namespace

Result<HttpReply> http_post(const std::string& host, std::uint16_t port, const std::string& path,
                            const std::string& json_body, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return unexpected("not an IPv4 address: " + host);

  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return unexpected(system_error("socket"));
  // The millisecond timeout is split into seconds and microseconds, e.g. 30000 ms gives 30 s and 0
  // µs, 1500 ms gives 1 s and 500000 µs.
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(system_error("connect"));
  }

  const auto request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, host, port, json_body.size(), json_body);
  for (std::size_t written = 0; written < request.size();) {
    // MSG_NOSIGNAL turns a peer reset into an EPIPE error instead of a SIGPIPE; short writes are
    // resumed from `written`.
    const auto n = ::send(socket.fd(), request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n <= 0) return unexpected(system_error("send"));
    written += static_cast<std::size_t>(n);
  }

  std::string raw;
  char chunk[16384];
  for (;;) {
    const auto n = ::recv(socket.fd(), chunk, sizeof chunk, 0);
    if (n == 0) break;
    // A receive timeout also lands here, with errno EAGAIN or EWOULDBLOCK.
    if (n < 0) return unexpected(system_error("recv"));
    raw.append(chunk, static_cast<std::size_t>(n));
  }
  return parse_reply(raw);
}

}  // namespace tessaly::bench
