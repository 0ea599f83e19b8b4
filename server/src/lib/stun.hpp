#pragma once
// The built-in STUN responder, so that browsers and our own peer connections
// learn their server-reflexive address without any outside service.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <system_error>

namespace tessaly {

// Binds a UDP socket to `bind_address` ("host:port", resolved like any socket
// address) and answers Binding Requests one at a time until its task is
// cancelled. Returns early, with the error and without a log line, only when
// the socket cannot be bound.
boost::asio::awaitable<std::error_code> run_stun_server(std::string bind_address);

}  // namespace tessaly
