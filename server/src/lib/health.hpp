#pragma once

#include "http/message.hpp"
#include "server_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tessaly {

// "healthy", the registry's entry count, the limit and the run's uptime, as compact JSON.
boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<const ServerContext> context);

}  // namespace tessaly
