/*
 * Runs the server on a loopback port and talks to it through blocking client sockets. A route that
 * echoes the request's fields shows what reached it. The tests check that control bytes in fields
 * are refused with 400 while high bytes pass, and that only a connection silent from the start is
 * closed after the silence limit. Each test calls start once, and TearDown then stops the server
 * and expects it to end without an error.
 */
#include "http/server.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace tessaly::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A route that answers with the request's fields, one "name: value" line each, as the route was given them.
std::shared_ptr<const Router> echoing_router() {
  auto router = std::make_shared<Router>();
  // Echoes the fields in the order the request holds them, so an answer shows each value exactly
  // as the route got it.
  router->route("GET", "/fields", [](Request request) -> asio::awaitable<Response> {
    std::string lines;
    for (const auto& h : request.headers) lines += h.name + ": " + h.value + "\n";
    co_return Response::text(200, std::move(lines));
  });
  return router;
}

// Completes when the stop message arrives; serve is given this as its signal to stop.
asio::awaitable<void> stopped_by(runtime::OneshotReceiver<runtime::Unit> stop) { co_await stop.receive(); }

// One serving on a loopback port for the length of a test.
class Serve : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    // Port 0 lets the kernel pick a free port, which is read back so clients know where to
    // connect.
    asio::ip::tcp::acceptor acceptor(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();
    stop_.emplace(std::move(stop_tx));
    // serve runs on a strand of the runtime's executor, and its resulting error code lands in
    // served_.
    served_ = asio::co_spawn(asio::make_strand(runtime_.executor()),
                             serve(std::move(acceptor), echoing_router(), stopped_by(std::move(stop_rx)), limits),
                             asio::use_future);
  }

  void TearDown() override {
    if (!stop_) return;
    // send consumes the sender, hence the move; an empty error code means serve stopped cleanly.
    std::move(*stop_).send(runtime::Unit{});
    EXPECT_FALSE(served_.get());
  }

  // A blocking client connection; a read that waits longer than the bound fails the test.
  class Client {
   public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
      // A 10-second receive bound: a recv that waits longer fails, which until_closed reports as
      // no answer.
      timeval bound{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Everything until the server ends the connection; nothing when the bound passed first.
    std::optional<std::string> until_closed() {
      std::string got;
      char chunk[4096];
      while (true) {
        // A reset is treated like an orderly close, while any other failure, the receive timeout
        // included, gives nullopt.
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
          got.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || errno == ECONNRESET) {
          return got;
        } else {
          return std::nullopt;
        }
      }
    }

    // One whole response, read by its content length.
    std::string response() {
      std::string got;
      char chunk[4096];
      while (true) {
        if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
          const auto at = got.find("Content-Length: ");
          // Without a Content-Length before the blank line the body is taken as empty; with
          // "Content-Length: 11" the answer ends 11 bytes past the blank line.
          const auto length = at < end ? std::stoul(got.substr(at + 16)) : 0;
          if (got.size() >= end + 4 + length) return got.substr(0, end + 4 + length);
        }
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A closed connection or a failed read, the timeout included, returns whatever has arrived
        // so far.
        if (n <= 0) return got;
        got.append(chunk, static_cast<std::size_t>(n));
      }
    }

   private:
    int fd_;
    bool connected_ = false;
  };

  runtime::Runtime runtime_{2};
  std::uint16_t port_ = 0;
  std::optional<runtime::OneshotSender<runtime::Unit>> stop_;
  std::future<std::error_code> served_;
};

std::string status_and_body(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  if (response.size() < 12 || end == std::string::npos) return response;
  // Offset 9 skips a version prefix such as "HTTP/1.1 " to reach the three-digit status, so a 400
  // with body "Bad Request" reads "400 Bad Request".
  return response.substr(9, 3) + " " + response.substr(end + 4);
}

// Bytes above 0x7F pass as they came, for the route to judge; a control byte
// (other than a tab) makes the request unreadable, as HTTP has it.
TEST_F(Serve, FieldValuesWithHighBytesReachTheRouteAndControlBytesAreRefused) {
  start({});
  const std::string line = "GET /fields HTTP/1.1\r\nHost: a\r\n";
  const std::string connection_close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"forwarded_address_with_a_high_byte", line + "X-Forwarded-For: 10.0.0.1\xe9\r\n" + connection_close + "\r\n",
       "200 Host: a\nX-Forwarded-For: 10.0.0.1\xe9\nConnection: close\n"},
      {"value_with_a_tab", line + "X-A: a\tb\r\n" + connection_close + "\r\n",
       "200 Host: a\nX-A: a\tb\nConnection: close\n"},
      {"forwarded_address_with_delete", line + "X-Forwarded-For: 10.0.0.1\x7f\r\n" + connection_close + "\r\n",
       "400 Bad Request"},
      {"value_with_start_of_heading", line + "X-A: \x01\r\n" + connection_close + "\r\n", "400 Bad Request"},
      {"length_with_a_control", line + "Content-Length: 0\x01\r\n\r\n", "400 Bad Request"},
      {"nul_in_a_value", line + "X-A: " + '\0' + "\r\n\r\n", "400 Bad Request"},
  };
  // Each case gets a fresh connection. Accepted requests carry Connection: close and refused ones
  // are ended by the server, so reading until the close finishes each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const auto answer = client.until_closed();
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_and_body(*answer), c.answer);
  }
}

TEST_F(Serve, OnlyANewConnectionThatSendsNothingIsClosedAfterTheSilenceLimit) {
  ServerLimits limits;
  // An hour's header limit leaves the silence limit as the only one that can close a connection
  // within this test.
  limits.silence_timeout = 500ms;
  limits.header_timeout = 1h;
  start(limits);
  const std::string head = "GET /fields HTTP/1.1\r\n";
  const std::string rest = "Host: a\r\n\r\n";
  const auto since = std::chrono::steady_clock::now();
  Client silent(port_), started(port_), kept(port_);
  ASSERT_TRUE(silent.connected() && started.connected() && kept.connected());
  started.send(head);
  kept.send(head + rest);
  EXPECT_EQ(status_and_body(kept.response()), "200 Host: a\n");

  // The silent connection is closed without a byte, and not before the limit had passed.
  EXPECT_EQ(silent.until_closed(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - since, limits.silence_timeout);
  // Past the limit for the others too: the one that began a request and the one between requests.
  std::this_thread::sleep_for(limits.silence_timeout);
  started.send(rest);
  EXPECT_EQ(status_and_body(started.response()), "200 Host: a\n");
  // Without Connection: close, the first answer left this connection open, and the second request
  // is served on it.
  kept.send(head + rest);
  EXPECT_EQ(status_and_body(kept.response()), "200 Host: a\n");
}

}  // namespace
}  // namespace tessaly::http
