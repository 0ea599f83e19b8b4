/*
 * Keeps routes in the order they were added and finds one by exact path, the first whose method
 * matches winning, with GET also answering HEAD; a path no route has goes to the fallback only for
 * a method listed for it exactly, and always with a buffered body.
 */
#include "http/router.hpp"

#include <algorithm>

namespace tessaly::http {
namespace {

bool method_matches(std::string_view wanted, std::string_view method) {
  return wanted == method || (wanted == "GET" && method == "HEAD");
}

}  // namespace

Router& Router::route(std::string method, std::string path, Handler handler, BodyKind body) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), body});
  return *this;
}

Router& Router::fallback(std::vector<std::string> methods, Handler handler) {
  fallback_methods_ = std::move(methods);
  fallback_ = std::move(handler);
  return *this;
}

Route Router::find(std::string_view method, std::string_view path) const {
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    path_known = true;
    if (method_matches(r.method, method)) return {&r.handler, r.body};
  }
  // A path some route has but with no matching method gets no handler, even when the fallback
  // lists that method.
  if (path_known || !fallback_) return {};
  const bool allowed = std::any_of(fallback_methods_.begin(), fallback_methods_.end(),
                                   [&](const std::string& m) { return m == method; });
  return allowed ? Route{&fallback_, BodyKind::Buffered} : Route{};
}

}  // namespace tessaly::http
