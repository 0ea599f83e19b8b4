#pragma once
// The cross-origin layer: any origin, method and header; no credentials.

#include "http/message.hpp"

namespace tessaly::http {

// The layer's own answer to every OPTIONS request.
Response preflight_response();

// Adds the origin header and appends the vary names to what the handler set.
void add_cors_headers(Response& response);

}  // namespace tessaly::http
