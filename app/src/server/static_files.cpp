/*
 * Resolves request targets against the embedded tree. PathComponents splits paths into significant
 * components, same_path compares two paths through it, and first_equal walks the tree depth-first
 * with it. serve_static strips the query and leading slashes and returns a matching file, typed by
 * its last component; otherwise it sends index.html or a 404.
 */
#include "app/src/server/static_files.hpp"

#include "app/src/server/mime_types.hpp"

#include <algorithm>
#include <string>

namespace tessaly::host_server {
namespace {

constexpr std::string_view kPage = "index.html";

// Yields the components of a path one by one, without allocating.
class PathComponents {
 public:
  // Example: "./a//b/." yields ".", "a", "b", then none.
  explicit PathComponents(std::string_view path) : rest_(path), leading_dot_(path == "." || path.starts_with("./")) {}

  std::optional<std::string_view> next() {
    if (leading_dot_) {
      leading_dot_ = false;
      return ".";
    }
    while (!rest_.empty()) {
      const auto slash = rest_.find('/');
      const auto component = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view{} : rest_.substr(slash + 1);
      if (!component.empty() && component != ".") return component;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool leading_dot_;
};

bool same_path(std::string_view a, std::string_view b) {
  PathComponents left(a);
  PathComponents right(b);
  while (true) {
    const auto l = left.next();
    // Comparing optionals means a path that runs out first differs, and two paths that end
    // together are equal: "a//b" equals "a/b".
    if (l != right.next()) return false;
    if (!l) return true;
  }
}

std::string_view last_component(std::string_view path) {
  PathComponents components(path);
  std::string_view last;
  while (const auto c = components.next()) last = *c;
  return last;
}

const EmbeddedEntry* first_equal(std::span<const EmbeddedEntry> entries, std::string_view path) {
  for (const auto& entry : entries) {
    // Entry paths run from the root, so each entry is compared with the whole path, not with one
    // component.
    if (same_path(entry.path, path)) return &entry;
    if (entry.kind == EmbeddedEntry::Kind::directory) {
      if (const auto* found = first_equal(entry.children, path)) return found;
    }
  }
  return nullptr;
}

http::Response file_response(std::span<const unsigned char> contents, std::string_view content_type) {
  // The body views the embedded bytes rather than copying them.
  return http::Response{200, contents, {{"content-type", std::string(content_type)}}};
}

http::Response serve_page(std::span<const EmbeddedEntry> root) {
  if (const auto page = find_embedded_file(root, kPage)) return file_response(*page, "text/html");
  return http::Response::text(404, "Fatal Error: index.html not found in bundle");
}

}  // namespace

std::optional<std::span<const unsigned char>> find_embedded_file(std::span<const EmbeddedEntry> root,
                                                                 std::string_view path) {
  const auto* entry = first_equal(root, path);
  if (!entry || entry->kind != EmbeddedEntry::Kind::file) return std::nullopt;
  return entry->contents;
}

http::Response serve_static(std::span<const EmbeddedEntry> root, const http::Request& request) {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  // find_first_not_of gives npos for "///", which min turns into clearing the whole view;
  // "/fonts/x.ttf?v=2" becomes "fonts/x.ttf".
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));

  if (path.empty() || path == kPage) return serve_page(root);
  if (const auto file = find_embedded_file(root, path)) {
    return file_response(*file, mime_type_for_name(last_component(path)));
  }
  // A dotted path that names no file gets a 404; a dot-less one falls through to the page.
  if (path.find('.') != std::string_view::npos) return http::Response::text(404, "404 Not Found");
  return serve_page(root);
}

http::Response serve_static(const http::Request& request) { return serve_static(embedded_root(), request); }

}  // namespace tessaly::host_server
