/*
 * Builds the permissive CORS headers: a fixed answer for preflight requests, and for ordinary
 * responses an origin header. Both also get the Vary names, merged into any Vary header the
 * handler already set.
 */
#include "http/cors.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace tessaly::http {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Appends to the first vary header found, with names compared without regard to case, rather than
// adding a second one. For example "accept" becomes "accept, origin, …", and an empty value is
// simply replaced.
void append_vary(Response& response) {
  const auto it = std::find_if(response.headers.begin(), response.headers.end(),
                               [](const Header& h) { return boost::beast::iequals(h.name, "vary"); });
  if (it == response.headers.end()) {
    response.headers.push_back({"vary", std::string(kVary)});
  } else if (it->value.empty()) {
    it->value = kVary;
  } else {
    it->value.append(", ").append(kVary);
  }
}

}  // namespace

Response preflight_response() {
  // Status 200 with an empty body; the header list is then replaced as a whole.
  Response r{200, std::string(), {}};
  r.headers = {{"access-control-allow-origin", "*"},
               {"access-control-allow-methods", "*"},
               {"access-control-allow-headers", "*"}};
  append_vary(r);
  return r;
}

void add_cors_headers(Response& response) {
  response.headers.push_back({"access-control-allow-origin", "*"});
  append_vary(response);
}

}  // namespace tessaly::http
