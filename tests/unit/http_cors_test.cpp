/*
 * Checks the CORS helpers: add_cors_headers allows any origin and appends the names a preflight
 * varies on to the Vary value, while preflight_response is an empty 200 with exactly four headers,
 * wildcard methods and headers, and no credentials header.
 */
#include "http/cors.hpp"

#include <gtest/gtest.h>

namespace tessaly::http {
namespace {

TEST(Cors, EveryAnswerAllowsAnyOriginAndAppendsVary) {
  Response plain = Response::text(404, "x");
  add_cors_headers(plain);
  EXPECT_EQ(plain.header("access-control-allow-origin"), "*");
  EXPECT_EQ(plain.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(plain.header("access-control-allow-methods"));

  Response with_vary = Response::text(200, "x");
  // Added as "Vary" and read back as "vary", so the lookup ignores case, and the existing value
  // stays first.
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

}  // namespace
}  // namespace tessaly::http
