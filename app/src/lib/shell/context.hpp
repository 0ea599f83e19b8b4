#pragma once
// Everything the shell must know about the application before building it.

#include "app/src/lib/shell/invoke_router.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::desktop::shell {

struct WindowConfig {
  std::string label;
  std::string page;  // path inside the embedded frontend
  std::string title;
  int inner_width;
  int inner_height;
  // CSS colour text: what the window shows until its page has drawn (the
  // page's own first colour, so that no frame of another colour comes first).
  std::string background;
};

// Straight RGBA, 8 bits a channel, rows top to bottom.
struct WindowIcon {
  int width;
  int height;
  std::string_view rgba;
};

struct SemanticVersion {
  int major;
  int minor;
  int patch;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string package_name;
};

// Frontend files by path ("/index.html"), each stored as one brotli stream.
using EmbeddedFiles = std::map<std::string, std::string_view>;

struct EmbeddedFrontend {
  EmbeddedFiles files;
  // "'sha256-" + Base64 of the digest of the plain module script + "'".
  std::string script_hash;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  EmbeddedFrontend frontend;
  WindowIcon default_window_icon;
  std::string_view bridge_script;  // injected into every page
  Permissions permissions;
};

}  // namespace tessaly::desktop::shell
