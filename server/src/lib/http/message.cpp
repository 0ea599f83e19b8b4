/*
 * Header lookups, constructors and body access for Request and Response. Both header lookups share
 * one search that compares names without regard to case and returns the first match.
 */
#include "http/message.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace tessaly::http {
namespace {

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return boost::beast::iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  // The view points into the stored header string, so it stays valid only while that vector and
  // its strings are left untouched.
  return std::string_view(it->value);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6().is_loopback();
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::text(unsigned status, std::string body) {
  return Response{status, std::move(body), {{"content-type", std::string(kTextPlain)}}};
}

Response Response::json(std::string body) {
  return Response{200, std::move(body), {{"content-type", std::string(kApplicationJson)}}};
}

std::string_view Response::body_view() const {
  // The body is either an owned string or a span of bytes; both come back as a char view without
  // copying.
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  const auto& bytes = std::get<std::span<const unsigned char>>(body);
  // This view is valid only as long as the storage behind the span.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tessaly::http
