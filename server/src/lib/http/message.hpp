#pragma once
// The HTTP request and response as the handlers see them; the wire protocol
// stays inside the HTTP server.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaly::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request URI, query included
  std::vector<Header> headers;
  std::string body;
  boost::asio::ip::tcp::endpoint client;  // the TCP peer

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// 127.0.0.0/8 or ::1: a peer on this machine, such as a proxy that speaks for others.
bool is_loopback(const boost::asio::ip::address& address);

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

struct Response {
  unsigned status = 200;
  // Constant bytes that outlive every response (the embedded files) travel as a
  // view; everything else owns its text.
  std::variant<std::string, std::span<const unsigned char>> body;
  std::vector<Header> headers;  // Content-Type among them, when there is one

  static Response text(unsigned status, std::string body);
  static Response json(std::string body);

  std::string_view body_view() const;
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace tessaly::http
