#pragma once
// One life of the in-process test server, from its start by the host until
// it has shut down.

#include "app/src/server/event_sink.hpp"
#include "base/result.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace tessaly::host_server {

struct ServerRunInputs {
  std::shared_ptr<EventSink> events;
  std::filesystem::path data_dir;  // exists when the run starts
  std::uint16_t start_port;
  runtime::OneshotSender<std::uint16_t> port_tx;  // the bound port, at most once
  runtime::OneshotReceiver<runtime::Unit> stop_rx;
};

// Runs `run_server` and writes "Server error: {}" to standard error when it
// fails; the outcome goes on to the host, which shows why a start failed.
boost::asio::awaitable<Result<void>> server_task(ServerRunInputs inputs);

boost::asio::awaitable<Result<void>> run_server(ServerRunInputs inputs);

}  // namespace tessaly::host_server
