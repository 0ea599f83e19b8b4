// Runs one server run without any window, for the integration tests.
//
//   server-harness --data-dir DIR --port N
//
// Standard output carries the log as the application writes it, one line
// `server-log {...}` per window event and `bound-port N` once the port is
// known. SIGINT, SIGTERM or the end of standard input stops the run.

#include "app/src/server/open_file_limit.hpp"
#include "app/src/server/server_run.hpp"
#include "log/output.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace tessaly;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class PrintingEventSink : public host_server::EventSink {
 public:
  bool emit_to_all(std::string_view event, std::string_view json_payload) override {
    print_line(fmt::format("{} {}\n", event, json_payload));
    return true;
  }
};

// Whichever of a signal and the end of standard input comes first stops the
// run; later ones find the sender gone. Shared with the reader of standard
// input, which may still be blocked in read() when main returns.
class StopRequest {
 public:
  explicit StopRequest(runtime::OneshotSender<runtime::Unit> sender) : sender_(std::move(sender)) {}

  void send() {
    std::lock_guard lock(mutex_);
    if (sender_) std::move(*sender_).send(runtime::Unit{});
    sender_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<runtime::OneshotSender<runtime::Unit>> sender_;
};

struct Arguments {
  std::string data_dir;
  std::uint16_t port = 0;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  bool have_dir = false, have_port = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data-dir") == 0) {
      args.data_dir = argv[i + 1];
      have_dir = true;
    } else if (std::strcmp(argv[i], "--port") == 0) {
      const long port = std::strtol(argv[i + 1], nullptr, 10);
      if (port < 0 || port > 65535) return std::nullopt;
      args.port = static_cast<std::uint16_t>(port);
      have_port = true;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || !have_dir || !have_port) return std::nullopt;
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: server-harness --data-dir DIR --port N\n");
    return 2;
  }
  log::install(log::settings_from_environment());
  // As the application does, so that a test meets the limits the application has.
  host_server::raise_open_file_limit();

  runtime::Runtime rt(4);
  auto [port_tx, port_rx] = runtime::oneshot<std::uint16_t>();
  auto [stop_tx, stop_rx] = runtime::oneshot<runtime::Unit>();

  const auto stop = std::make_shared<StopRequest>(std::move(stop_tx));
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop->send();
  });
  // Never joined: a run stopped by a signal leaves it blocked in read().
  std::thread([stop] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    stop->send();
  }).detach();

  auto report_port = asio::co_spawn(
      rt.executor(),
      [rx = std::move(port_rx)]() mutable -> asio::awaitable<void> {
        if (auto port = co_await rx.receive()) print_line(fmt::format("bound-port {}\n", *port));
      },
      asio::use_future);

  // On a strand, as the application runs it in a task of its own.
  auto outcome = asio::co_spawn(asio::make_strand(rt.executor()),
                                host_server::run_server({std::make_shared<PrintingEventSink>(), args->data_dir,
                                                         args->port, std::move(port_tx), std::move(stop_rx)}),
                                asio::use_future)
                     .get();
  report_port.wait();
  signals.cancel();
  if (!outcome) {
    std::fprintf(stderr, "Server error: %s\n", outcome.error().c_str());
    return 1;
  }
  // Everything of the run is torn down on the way out, so that a sanitizer
  // build's leak check at exit sees what the run left behind.
  return 0;
}
