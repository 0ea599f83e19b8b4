/*
 * Tests three pieces of the HTTP layer side by side: which Content-Type values count as JSON, the
 * CORS headers added to every answer and to a preflight, and how the router picks a handler by
 * method and path.
 */
#include "http/cors.hpp"
#include "http/json_content_type.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessaly::http {
namespace {

// Case and parameters do not matter, but the subtype must be json or end in +json exactly.
TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
  const struct {
    std::optional<std::string_view> value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/ld+json", true},
      {"application/vnd.api+JSON", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application", false},
      {"application/", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {" application/json", false},
      {"application/j\xc3\xa9son", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_json_content_type(c.value), c.json) << (c.value ? *c.value : "(none)");
  }
}

// A 404 gets the origin and Vary headers too; only the preflight names allowed methods and
// headers.
TEST(Cors, EveryAnswerAllowsAnyOriginAndAppendsVary) {
  Response plain = Response::text(404, "x");
  add_cors_headers(plain);
  EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
  EXPECT_EQ(plain.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(plain.header("access-control-allow-methods"));

  Response with_vary = Response::text(200, "x");
  with_vary.headers.push_back({"Vary", "accept-encoding"});
  add_cors_headers(with_vary);
  EXPECT_EQ(with_vary.header("vary"),
            "accept-encoding, origin, access-control-request-method, access-control-request-headers");

  const auto preflight = preflight_response();
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body_view(), "");
  EXPECT_EQ(preflight.headers.size(), 4u);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(preflight.header("access-control-allow-credentials"));
}

// A routed path answers only its own methods, with HEAD served by a GET route. The fallback serves
// only paths that have no route, so GET /webrtc/offer finds nothing.
TEST(Router, RoutesByMethodAndPathWithAFallbackForItsMethods) {
  Router router;
  Handler offer = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "offer"); };
  Handler health = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "health"); };
  Handler files = [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "files"); };
  // route returns the router for chaining; a route given no body kind reads as Buffered, as the
  // last check expects.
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
    // A nullptr handler means find matched neither a route nor the fallback for this method.
    if (!c.handler) {
      EXPECT_EQ(route.handler, nullptr);
      continue;
    }
    ASSERT_NE(route.handler, nullptr);
    // A fresh io_context per case: run returns once the handler's coroutine has finished, so get
    // does not block.
    boost::asio::io_context io;
    auto answered = boost::asio::co_spawn(io, (*route.handler)(Request{}), boost::asio::use_future);
    io.run();
    EXPECT_EQ(answered.get().body_view(), c.handler);
    // Only the offer route asked for JSON bodies; the health route and the fallback read as
    // Buffered.
    EXPECT_EQ(route.body, std::string_view(c.handler) == "offer" ? BodyKind::Json : BodyKind::Buffered);
  }
}

}  // namespace
}  // namespace tessaly::http
