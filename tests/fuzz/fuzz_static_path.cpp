// The static-file lookup on arbitrary request targets over a small tree
// shaped like the served client. Whatever the target, the answer is the page,
// a file of the tree or a 404, and a file is only ever the one whose stored
// path the target names once empty and "." components are dropped.

#include "fuzz_check.hpp"

#include "app/src/server/static_files.hpp"

#include <array>
#include <string>
#include <vector>

namespace {

using namespace tessaly;
using namespace tessaly::host_server;
using fuzz::require;
using Kind = EmbeddedEntry::Kind;

std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

const std::array<EmbeddedEntry, 2> kFonts{{
    {Kind::file, "fonts/inter-400.ttf", bytes("ttf"), {}},
    {Kind::file, "fonts/.hidden", bytes("hidden"), {}},
}};
const std::array<EmbeddedEntry, 1> kDeep{{{Kind::file, "icon/deep/x..y", bytes("dots"), {}}}};
const std::array<EmbeddedEntry, 2> kIcons{{
    {Kind::file, "icon/favicon.ico", bytes("ico"), {}},
    {Kind::directory, "icon/deep", {}, kDeep},
}};
const std::array<EmbeddedEntry, 6> kTree{{
    {Kind::file, ".DS_Store", bytes("store"), {}},
    {Kind::file, "README", bytes("readme"), {}},
    {Kind::directory, "fonts", {}, kFonts},
    {Kind::directory, "icon", {}, kIcons},
    {Kind::file, "index.html", bytes("page"), {}},
    {Kind::file, "bundle.min.js", bytes("module"), {}},
}};

const EmbeddedEntry* file_with_contents(std::span<const EmbeddedEntry> entries, const unsigned char* contents) {
  for (const auto& entry : entries) {
    if (entry.kind == Kind::file && entry.contents.data() == contents) return &entry;
    if (entry.kind == Kind::directory) {
      if (const auto* found = file_with_contents(entry.children, contents)) return found;
    }
  }
  return nullptr;
}

// The components that count, joined by "/"; none for a path that keeps a leading ".".
std::optional<std::string> counted_path(std::string_view path) {
  if (path == "." || path.starts_with("./")) return std::nullopt;
  std::string joined;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return joined;
}

}  // namespace

// The program's tree is generated at build time; the fuzzer serves its own.
std::span<const EmbeddedEntry> tessaly::host_server::embedded_root() { return kTree; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::as_text(data, size);
  if (const auto found = find_embedded_file(kTree, path)) {
    const auto* entry = file_with_contents(kTree, found->data());
    require(entry != nullptr && entry->contents.size() == found->size(), "a lookup yields a file of the tree");
    require(counted_path(path) == entry->path, "a lookup yields only the file the path names");
  }

  http::Request request;
  request.method = "GET";
  request.target = std::string(path);
  const auto response = serve_static(kTree, request);
  require(response.status == 200 || response.status == 404, "the answer is a file or not found");
  require(response.headers.size() == 1 && response.header("content-type"), "one Content-Type, nothing else");
  if (response.status == 200) {
    const auto* view = std::get_if<std::span<const unsigned char>>(&response.body);
    require(view && file_with_contents(kTree, view->data()), "a 200 body is a file of the tree");
  }
  return 0;
}
