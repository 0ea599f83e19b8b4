#pragma once
// The periodic removal of stale test connections.

#include "server_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tessaly {

// Whether an entry of this age, connection state (none: no peer connection
// yet) and mode is removed by a cleanup pass.
bool is_stale(std::chrono::system_clock::duration age, std::optional<rtc_adapter::PeerConnectionState> state,
              PlatformMode mode, std::chrono::seconds stale_connection_age);

// A pass at once, then one every `periodic_cleanup_interval`; passes held up
// past their due time follow at once until the schedule has caught up.
// Runs until cancelled.
boost::asio::awaitable<void> run_periodic_cleanup(std::shared_ptr<const ServerContext> context);

// One pass over the registry at the wall-clock time `now`.
boost::asio::awaitable<void> cleanup_pass(const ServerContext& context, std::chrono::system_clock::time_point now);

// After `limit`, removes and closes the entry if it has yet to connect. It
// holds only the registry: nothing of the run is kept alive meanwhile.
boost::asio::awaitable<void> remove_if_unconnected(std::shared_ptr<ConnectionRegistry> registry, std::string pc_id,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace tessaly
