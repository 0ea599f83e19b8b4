#include "app/src/server/port_search.hpp"

#include "log/log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaly::host_server {
namespace {

// Room for a burst of connects: those over an address's cap are refused one
// by one, and meanwhile other clients' connects must find a place. The
// kernel cuts it to net.core.somaxconn (4096 unless changed).
constexpr int kBacklog = 4096;

// A non-blocking, close-on-exec listening socket with address reuse, or -1.
// Port 0 lets the system choose; `port` then holds its choice.
int listen_on(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::optional<BoundListener> find_free_port(const boost::asio::any_io_executor& executor, std::uint16_t start_port,
                                            EventSink& events) {
  for (std::uint32_t port = start_port; port <= 65535; ++port) {
    auto bound_port = static_cast<std::uint16_t>(port);
    if (const int fd = listen_on(bound_port); fd >= 0) {
      boost::asio::ip::tcp::acceptor acceptor(executor);
      boost::system::error_code ec;
      acceptor.assign(boost::asio::ip::tcp::v4(), fd, ec);
      if (!ec) return BoundListener{std::move(acceptor), bound_port};
      ::close(fd);
    }
    const auto notice = fmt::format("Port {} is busy, trying next...", port);
    log::info(log::host_server, "{}", notice);
    warn_windows(events, notice);
  }
  return std::nullopt;
}

}  // namespace tessaly::host_server
