/*
 * Builds the health JSON from the shared context: the registry's count, the configured limit and
 * the whole seconds since start_time.
 */
#include "health.hpp"

#include <fmt/format.h>

namespace tessaly {

boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<const ServerContext> context) {
  const auto total = context->connections->count();
  const auto uptime = std::chrono::system_clock::now() - context->start_time;
  // Clamped at zero, since a system clock moved back before start_time would otherwise give
  // negative seconds.
  const auto seconds =
      std::max<std::chrono::seconds::rep>(0, std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
  co_return http::Response::json(
      fmt::format(R"({{"status":"healthy","total_connections":{},"max_connections":{},"uptime_seconds":{}}})", total,
                  context->config.max_connections, seconds));
}

}  // namespace tessaly
