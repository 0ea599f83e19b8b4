#pragma once
// The browser test client, compiled into the program: a constant tree built
// from the client's build output when the program is built.

#include <span>
#include <string_view>

namespace tessaly::host_server {

struct EmbeddedEntry {
  enum class Kind { file, directory };

  Kind kind;
  std::string_view path;                    // from the tree's root, no leading "/": "fonts/inter-400.ttf"
  std::span<const unsigned char> contents;  // files only
  std::span<const EmbeddedEntry> children;  // directories only, in stored order
};

// The top-level entries in stored order; alive for the whole process.
std::span<const EmbeddedEntry> embedded_root();

}  // namespace tessaly::host_server
