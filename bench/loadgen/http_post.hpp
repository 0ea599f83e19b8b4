#pragma once
// One blocking HTTP/1.1 POST, the way the test page posts its offer.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tessaly::bench {

struct HttpReply {
  int status = 0;
  std::string body;
};

Result<HttpReply> http_post(const std::string& host, std::uint16_t port, const std::string& path,
                            const std::string& json_body, std::chrono::milliseconds timeout);

}  // namespace tessaly::bench
