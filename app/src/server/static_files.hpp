#pragma once
// The router's fallback for GET and HEAD: the embedded test client, with the
// page itself for every dot-less path that names no file.

#include "app/src/server/embedded.hpp"
#include "http/message.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace tessaly::host_server {

// Depth-first search for the first entry whose path equals `path`, comparing
// "/"-separated components byte for byte; empty and "." components do not
// count, except that a path that is "." or starts with "./" keeps one leading
// ".". ".." is an ordinary component. A matching directory gives nothing.
std::optional<std::span<const unsigned char>> find_embedded_file(std::span<const EmbeddedEntry> root,
                                                                 std::string_view path);

// Answers from `root`; only the request target is looked at (query ignored,
// no percent-decoding). The body is a view of the embedded bytes.
http::Response serve_static(std::span<const EmbeddedEntry> root, const http::Request& request);

// The same over the program's embedded tree.
http::Response serve_static(const http::Request& request);

}  // namespace tessaly::host_server
