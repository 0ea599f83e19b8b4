// The SDP of POST /webrtc/offer through the whole offer path and the real
// WebRTC stack: the offer check, a peer connection from the native engine,
// the remote description, the answer, the local description and the close.
// Every SDP gets a 400, or once the stack has applied it and answered, the
// 503 of an answer without a local candidate (no address of ours may be one
// here); the stack never ends the process, and no registry entry outlives
// its offer.
//
// The stack's sockets and name lookups stay in a network namespace of the
// process's own, with only loopback up.

#include "fuzz_check.hpp"

#include "offer.hpp"
#include "rtc/native_engine.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace tessaly;
using fuzz::require;

void enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "fuzz_offer_sdp needs a network namespace of its own (run it as root): %s\n",
                 std::strerror(errno));
    std::exit(1);
  }
  const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  require(socket_fd >= 0 && ioctl(socket_fd, SIOCSIFFLAGS, &request) == 0, "loopback comes up");
  close(socket_fd);
}

ServerConfig fuzz_config() {
  ServerConfig config{};
  config.stun_enabled = false;
  config.ice_gathering_timeout = std::chrono::seconds(2);
  config.overall_request_timeout = std::chrono::seconds(5);
  config.max_connections = 1;
  config.max_connections_per_ip = 1;
  return config;
}

// One engine and one runtime for the whole process, as in a server run.
struct Server {
  runtime::Runtime runtime{2};
  std::shared_ptr<ServerContext> context;

  Server() {
    rtc_adapter::EngineOptions options;
    // No address of ours becomes a candidate: gathering ends at once and opens no socket.
    options.candidate_address_filter = [](std::string_view) { return false; };
    context = std::make_shared<ServerContext>(ServerContext{fuzz_config(), std::chrono::system_clock::now(),
                                                            std::make_shared<ConnectionRegistry>(),
                                                            rtc_adapter::make_native_engine(options)});
  }

  // On a strand, as a connection runs its requests.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(work), boost::asio::use_future)
        .get();
  }
};

Server* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The stack frees a closed connection on its own threads after the input
  // has returned, which every per-input leak check takes for a leak: each
  // would scan the whole heap. libFuzzer reads its flags after this call.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char no_leak_checks[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leak_checks);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();

  enter_private_network();
  server = new Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SessionDescription offer{SdpType::Offer, std::string(fuzz::as_text(data, size))};
  const auto outcome = server->run(process_offer(server->context, "192.0.2.1", std::move(offer)));
  require(!outcome, "no answer without a local candidate goes out");
  const auto& error = outcome.error();
  const bool refused =
      error.status == 400 && (error.text == "Invalid offer SDP" || error.text == "SDP exceeds maximum size");
  const bool answered_without_candidate = error.status == 503 && error.text == "Server at capacity, try again later";
  require(refused || answered_without_candidate, "a refused offer gets 400, an answered one the 503");
  require(server->context->connections->count() == 0, "a refused offer leaves no entry");
  return 0;
}
