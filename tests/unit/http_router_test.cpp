/*
 * Tests how the router picks a handler. A path answers only the methods routed to it, HEAD
 * included with GET. The GET and HEAD fallback serves only paths without a route, so a method the
 * path lacks finds no handler.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessaly::http {
namespace {

TEST(Router, RoutesByMethodAndPathWithAFallbackForItsMethods) {
  Router router;
  Handler offer = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "offer"); };
  Handler health = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "health"); };
  Handler files = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "files"); };
  // The offer route asks for JSON bodies; the health route, given no kind, gets Buffered.
  router.route("POST", "/webrtc/offer", offer, BodyKind::Json).route("GET", "/health", health);
  router.fallback({"GET", "HEAD"}, files);

  const struct {
    const char* method;
    const char* path;
    const char* handler;  // nullptr: not allowed
  } cases[] = {
      {"POST", "/webrtc/offer", "offer"},
      {"GET", "/webrtc/offer", nullptr},
      {"GET", "/health", "health"},
      {"HEAD", "/health", "health"},
      {"POST", "/health", nullptr},
      {"GET", "/index.html", "files"},
      {"HEAD", "/", "files"},
      {"POST", "/", nullptr},
      {"DELETE", "/x", nullptr},
  };
  for (const auto& c : cases) {
    const auto route = router.find(c.method, c.path);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    if (!c.handler) {
      EXPECT_EQ(route.handler, nullptr);
      continue;
    }
    ASSERT_NE(route.handler, nullptr);
    boost::asio::io_context io;
    // co_spawn with use_future yields a future that io.run below fulfils by running the handler to
    // its end on this thread.
    auto answered = boost::asio::co_spawn(io, (*route.handler)(Request{}), boost::asio::use_future);
    io.run();
    EXPECT_EQ(answered.get().body_view(), c.handler);
    // Routes reached through the fallback read as Buffered too.
    EXPECT_EQ(route.body, std::string_view(c.handler) == "offer" ? BodyKind::Json : BodyKind::Buffered);
  }
}

}  // namespace
}  // namespace tessaly::http
