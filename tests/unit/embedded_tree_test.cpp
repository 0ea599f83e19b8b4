// The tree that the build embeds from the client's output directory.

#include "app/src/server/embedded.hpp"
#include "app/src/server/static_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessaly::host_server {
namespace {

using ::testing::ElementsAre;
using Kind = EmbeddedEntry::Kind;

// Collects each entry's path in the order the span holds them, so ElementsAre can check both the
// set of names and their order in one comparison.
std::vector<std::string_view> paths_of(std::span<const EmbeddedEntry> entries) {
  std::vector<std::string_view> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

// Builds the string from pointer and size rather than as a C string, so zero bytes inside binary
// headers are kept and can be compared like text.
std::string text_of(std::span<const unsigned char> contents) {
  return {reinterpret_cast<const char*>(contents.data()), contents.size()};
}

// Searches only the first level of embedded_root(), never children, and throws instead of
// returning something empty, so a missing name fails the test with that name in the message.
const EmbeddedEntry& top_level(std::string_view path) {
  for (const auto& entry : embedded_root()) {
    if (entry.path == path) return entry;
  }
  throw std::runtime_error("no top-level entry " + std::string(path));
}

// The expected order is the stored order, not a sorted one: "shell-bridge.js" comes after
// "styles.min.css". Child paths carry their directory prefix, such as "fonts/inter-400.ttf".
TEST(EmbeddedTree, HoldsTheClientInStoredOrder) {
  EXPECT_THAT(paths_of(embedded_root()), ElementsAre(".DS_Store", "bundle.min.js", "fonts", "fonts.min.css", "icon",
                                                     "index.html", "main.js", "styles.min.css", "shell-bridge.js"));
  EXPECT_THAT(paths_of(top_level("fonts").children),
              ElementsAre("fonts/inter-400.ttf", "fonts/inter-500.ttf", "fonts/inter-600.ttf", "fonts/inter-700.ttf",
                          "fonts/roboto-mono-400.ttf", "fonts/roboto-mono-700.ttf"));
  EXPECT_THAT(paths_of(top_level("icon").children),
              ElementsAre("icon/apple-touch-icon.png", "icon/favicon-96x96.png", "icon/favicon.ico", "icon/favicon.svg",
                          "icon/icon.svg", "icon/safari-pinned-tab.svg", "icon/site.webmanifest",
                          "icon/web-app-manifest-192x192.png", "icon/web-app-manifest-512x512.png"));
}

// A directory must hold no bytes of its own, and each of its children must be a non-empty file;
// only one level of nesting is checked.
TEST(EmbeddedTree, OnlyTheTwoDirectoriesAreDirectories) {
  for (const auto& entry : embedded_root()) {
    const bool directory = entry.path == "fonts" || entry.path == "icon";
    EXPECT_EQ(entry.kind, directory ? Kind::directory : Kind::file) << entry.path;
    if (!directory) continue;
    EXPECT_TRUE(entry.contents.empty()) << entry.path;
    for (const auto& child : entry.children) {
      EXPECT_EQ(child.kind, Kind::file) << child.path;
      EXPECT_FALSE(child.contents.empty()) << child.path;
    }
  }
}

// The expected values are built as std::string with an explicit length because a plain literal
// would end at the first zero byte; each font must begin with the four-byte TrueType header value.
TEST(EmbeddedTree, CarriesTheFilesOwnBytes) {
  EXPECT_EQ(text_of(top_level(".DS_Store").contents).substr(0, 8), std::string("\0\0\0\1Bud1", 8));
  for (const auto& font : top_level("fonts").children) {
    EXPECT_EQ(text_of(font.contents).substr(0, 4), std::string("\0\1\0\0", 4)) << font.path << " is no TrueType font";
  }
  // Looks up by path through find_embedded_file rather than top_level, so the lookup function
  // itself is exercised here.
  const auto page = find_embedded_file(embedded_root(), "index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(text_of(*page).find("<html"), std::string::npos);
}

TEST(EmbeddedTree, PngIconsHaveTheirPixelSizes) {
  // Each pair is a path and the square size in pixels that both width and height must equal.
  const std::pair<std::string_view, unsigned> icons[] = {{"icon/apple-touch-icon.png", 180},
                                                         {"icon/favicon-96x96.png", 96},
                                                         {"icon/web-app-manifest-192x192.png", 192},
                                                         {"icon/web-app-manifest-512x512.png", 512}};
  for (const auto& [path, size] : icons) {
    const auto png = find_embedded_file(embedded_root(), path);
    // More than 24 bytes are needed because the reads below go up to offset 23; the ASSERT ends
    // the loop body before any out-of-range read.
    ASSERT_TRUE(png.has_value() && png->size() > 24) << path;
    EXPECT_EQ(text_of(png->first(8)), "\x89PNG\r\n\x1a\n") << path;
    // In a PNG the header chunk follows the 8-byte signature, a 4-byte length and a 4-byte type,
    // so the width sits at byte 16 and the height at byte 20, each big-endian; for 512 the bytes
    // are 00 00 02 00, giving 2 << 8 = 512.
    const auto big_endian = [&](std::size_t at) {
      return (unsigned{(*png)[at]} << 24) | (unsigned{(*png)[at + 1]} << 16) | (unsigned{(*png)[at + 2]} << 8) |
             unsigned{(*png)[at + 3]};
    };
    EXPECT_EQ(big_endian(16), size) << path << " width";
    EXPECT_EQ(big_endian(20), size) << path << " height";
  }
}

TEST(EmbeddedTree, ManifestListsItsKeysAndIconsInOrder) {
  const auto bytes = find_embedded_file(embedded_root(), "icon/site.webmanifest");
  ASSERT_TRUE(bytes.has_value());
  // ordered_json keeps keys in the order the file lists them, which the key-order check below
  // relies on; plain json would sort them.
  const auto manifest = nlohmann::ordered_json::parse(text_of(*bytes));

  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("name", "short_name", "icons", "theme_color", "background_color", "display", "start_url"));
  EXPECT_EQ(manifest["name"], "Tessaly\u2122");
  EXPECT_EQ(manifest["short_name"], "QXV");
  EXPECT_EQ(manifest["theme_color"], "#3DA6FF");
  EXPECT_EQ(manifest["background_color"], "#ffffff");
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["start_url"], "/?ref=manifest");

  // Builds one icon object with its keys in the order the manifest must list them.
  const auto icon = [](std::string src, std::string sizes, std::string type, std::string purpose) {
    return nlohmann::ordered_json{{"src", src}, {"sizes", sizes}, {"type", type}, {"purpose", purpose}};
  };
  // ordered_json objects are equal only with their keys in the same order.
  EXPECT_EQ(manifest["icons"], nlohmann::ordered_json::array(
                                   {icon("/icon/favicon-96x96.png", "96x96", "image/png", "any"),
                                    icon("/icon/web-app-manifest-192x192.png", "192x192", "image/png", "any"),
                                    icon("/icon/web-app-manifest-192x192.png", "192x192", "image/png", "maskable"),
                                    icon("/icon/web-app-manifest-512x512.png", "512x512", "image/png", "any"),
                                    icon("/icon/web-app-manifest-512x512.png", "512x512", "image/png", "maskable"),
                                    icon("/icon/apple-touch-icon.png", "180x180", "image/png", "any"),
                                    icon("/icon/icon.svg", "any", "image/svg+xml", "any")}));
}

}  // namespace
}  // namespace tessaly::host_server
