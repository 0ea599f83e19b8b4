#pragma once
// Routes by method and path, with a fallback for the methods it names.

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// How a route wants its body: not at all beyond buffering it, or as JSON,
// which refuses other content types before the body is read.
enum class BodyKind { Buffered, Json };

struct Route {
  const Handler* handler = nullptr;  // none: the method is not allowed here
  BodyKind body = BodyKind::Buffered;
};

class Router {
 public:
  // A GET route answers HEAD as well.
  Router& route(std::string method, std::string path, Handler handler, BodyKind body = BodyKind::Buffered);
  Router& fallback(std::vector<std::string> methods, Handler handler);

  // `path` is the request target without its query.
  Route find(std::string_view method, std::string_view path) const;

 private:
  struct Entry {
    std::string method;
    std::string path;
    Handler handler;
    BodyKind body;
  };
  std::vector<Entry> routes_;
  std::vector<std::string> fallback_methods_;
  Handler fallback_;
};

}  // namespace tessaly::http
