/*
 * Tests find_embedded_file, serve_static and mime_type_for_name against small trees of
 * EmbeddedEntry records built over string constants. Lookup cases fix how a path is split into
 * components and matched from the root. Serve cases fix the status, body and single Content-Type
 * header for each request target. These include the index.html fallback for dot-less targets that
 * name no file, and the 404 for anything else that is missing. A second tree without index.html
 * shows the fallback's error, and one test checks that the body refers to the embedded bytes
 * instead of copying them.
 */
#include "app/src/server/static_files.hpp"

#include "app/src/server/mime_types.hpp"
#include "case_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

namespace tessaly::host_server {
namespace {

using Kind = EmbeddedEntry::Kind;

// Views a string's characters as unsigned bytes without copying. The constants below are string
// literals with static storage, so spans made from them stay valid for the whole run.
std::span<const unsigned char> bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Copies bytes back into a string so a mismatch prints as readable text.
std::string text_of(std::span<const unsigned char> contents) {
  return {reinterpret_cast<const char*>(contents.data()), contents.size()};
}

constexpr std::string_view kPage = "<!doctype html><title>page</title>";
constexpr std::string_view kModule = "export const x = 1;";
constexpr std::string_view kFont = "ttf bytes";
constexpr std::string_view kIco = "ico bytes";
constexpr std::string_view kManifest = "{}";
constexpr std::string_view kStore = "Bud1";
constexpr std::string_view kReadme = "plain words";
constexpr std::string_view kFontFaces = "@font-face{}";

// Each entry gives its kind, name, file bytes and children; a file has no children and a directory
// has no bytes. Each name is a single component, so a path such as "fonts/inter-400.ttf" reaches
// this file through the "fonts" directory.
const std::array<EmbeddedEntry, 1> kFonts{{{Kind::file, "fonts/inter-400.ttf", bytes(kFont), {}}}};
const std::array<EmbeddedEntry, 2> kIcons{{
    {Kind::file, "icon/favicon.ico", bytes(kIco), {}},
    {Kind::file, "icon/site.webmanifest", bytes(kManifest), {}},
}};

const std::array<EmbeddedEntry, 8> kTree{{
    {Kind::file, ".DS_Store", bytes(kStore), {}},
    {Kind::file, "README", bytes(kReadme), {}},
    {Kind::file, "app.js", bytes(kModule), {}},
    {Kind::directory, "fonts", {}, kFonts},
    {Kind::file, "fonts.min.css", bytes(kFontFaces), {}},
    {Kind::directory, "icon", {}, kIcons},
    {Kind::file, "index.html", bytes(kPage), {}},
    {Kind::file, "shell-bridge.js", bytes(kModule), {}},
}};

// This tree has no index.html and lists README after fonts, out of byte order; the without-page
// cases still serve README.
const std::array<EmbeddedEntry, 3> kTreeWithoutPage{{
    {Kind::file, "app.js", bytes(kModule), {}},
    {Kind::directory, "fonts", {}, kFonts},
    {Kind::file, "README", bytes(kReadme), {}},
}};

// contents holds the expected file text, or nullopt when the lookup must find nothing.
struct LookupCase {
  std::string_view path;
  std::optional<std::string_view> contents;
};

// gtest calls this to print a failing parameter; quoting the path keeps an empty path visible.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class FindEmbeddedFile : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindEmbeddedFile, ComparesPathsByComponents) {
  const auto& c = GetParam();
  const auto found = find_embedded_file(kTree, c.path);
  // Presence is asserted first, so a missing or unexpected file stops the test before the contents
  // are dereferenced.
  ASSERT_EQ(found.has_value(), c.contents.has_value()) << "path: \"" << c.path << "\"";
  if (found) {
    EXPECT_EQ(text_of(*found), *c.contents) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindEmbeddedFile,
    ::testing::Values(LookupCase{"index.html", kPage}, LookupCase{"fonts/inter-400.ttf", kFont},
                      // Searched after the first directory's children.
                      LookupCase{"icon/site.webmanifest", kManifest},
                      // Empty and "." components do not count.
                      LookupCase{"fonts//inter-400.ttf", kFont}, LookupCase{"fonts/./inter-400.ttf", kFont},
                      LookupCase{"fonts/inter-400.ttf/", kFont}, LookupCase{"fonts/inter-400.ttf/.", kFont},
                      // ...except a leading one, and ".." is a name like any other.
                      LookupCase{"./fonts/inter-400.ttf", std::nullopt}, LookupCase{"./index.html", std::nullopt},
                      LookupCase{".", std::nullopt}, LookupCase{"icon/../index.html", std::nullopt},
                      // A matching directory ends the search with nothing.
                      LookupCase{"fonts", std::nullopt}, LookupCase{"fonts/", std::nullopt},
                      // Byte comparison, whole paths from the root.
                      LookupCase{"Fonts/inter-400.ttf", std::nullopt}, LookupCase{"INDEX.HTML", std::nullopt},
                      LookupCase{"inter-400.ttf", std::nullopt}, LookupCase{"", std::nullopt}),
    testing::NamedBy<&LookupCase::path>());

// The expected status, Content-Type header and body for one request target.
struct ServeCase {
  std::string_view target;
  unsigned status;
  std::string_view content_type;
  std::string_view body;
};

void PrintTo(const ServeCase& c, std::ostream* os) { *os << '"' << c.target << '"'; }

constexpr std::string_view kHtml = "text/html";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNotFound = "404 Not Found";
// The body expected when the page fallback applies but the tree holds no index.html; files that do
// exist are still served.
constexpr std::string_view kNoPage = "Fatal Error: index.html not found in bundle";

// Builds a GET request with only method and target set; no headers are added.
http::Request request_for(std::string_view target) {
  http::Request request;
  request.method = "GET";
  request.target = std::string(target);
  return request;
}

void expect_answer(const http::Response& response, const ServeCase& c) {
  EXPECT_EQ(response.status, c.status) << c.target;
  EXPECT_EQ(response.body_view(), c.body) << c.target;
  // Exactly one header is expected, so a response that adds any other header fails here before the
  // Content-Type check.
  ASSERT_EQ(response.headers.size(), 1u) << c.target;
  EXPECT_EQ(response.header("Content-Type"), c.content_type) << c.target;
}

class ServeStatic : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeStatic, AnswersFromTheTree) {
  expect_answer(serve_static(kTree, request_for(GetParam().target)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeStatic,
    ::testing::Values(ServeCase{"/", 200, kHtml, kPage}, ServeCase{"", 200, kHtml, kPage},
                      ServeCase{"/index.html", 200, kHtml, kPage}, ServeCase{"/index.html/", 200, kHtml, kPage},
                      ServeCase{"///index.html", 200, kHtml, kPage}, ServeCase{"/?mode=dark", 200, kHtml, kPage},
                      // The query never takes part, whatever it holds.
                      ServeCase{"/app.js?v=1776417813129", 200, "text/javascript", kModule},
                      ServeCase{"/app.js?/index.html", 200, "text/javascript", kModule},
                      // Dot-less names that are no file get the page; directories are no file.
                      ServeCase{"/fonts", 200, kHtml, kPage}, ServeCase{"/fonts/", 200, kHtml, kPage},
                      ServeCase{"/a/b", 200, kHtml, kPage},
                      // A dot-less name that is a file is that file.
                      ServeCase{"/README", 200, "application/octet-stream", kReadme},
                      // Anything else with a dot in it is not found.
                      ServeCase{"/fonts/.", 404, kPlain, kNotFound}, ServeCase{"/APP.JS", 404, kPlain, kNotFound},
                      ServeCase{"/./index.html", 404, kPlain, kNotFound},
                      ServeCase{"/icon/../index.html", 404, kPlain, kNotFound},
                      ServeCase{"/a/fonts.min.css", 404, kPlain, kNotFound},
                      ServeCase{"/missing.png", 404, kPlain, kNotFound},
                      ServeCase{"/%69ndex.html", 404, kPlain, kNotFound},
                      // The type comes from the last counted component of the path.
                      ServeCase{"/.DS_Store", 200, "application/octet-stream", kStore},
                      ServeCase{"/shell-bridge.js", 200, "text/javascript", kModule},
                      ServeCase{"/fonts/inter-400.ttf/.", 200, "font/ttf", kFont},
                      ServeCase{"/fonts//inter-400.ttf", 200, "font/ttf", kFont},
                      ServeCase{"/icon/favicon.ico", 200, "image/x-icon", kIco},
                      ServeCase{"/icon/site.webmanifest", 200, "application/manifest+json", kManifest}),
    testing::NamedBy<&ServeCase::target>());

// Runs the fallback rules on kTreeWithoutPage. Targets that would get the page report kNoPage with
// 404, while existing files are served as usual. "/index.htm" contains a dot, so it gets the plain
// not-found answer.
class ServeStaticWithoutPage : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeStaticWithoutPage, ReportsTheMissingPageAndServesTheRest) {
  expect_answer(serve_static(kTreeWithoutPage, request_for(GetParam().target)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServeStaticWithoutPage,
                         ::testing::Values(ServeCase{"/", 404, kPlain, kNoPage},
                                           ServeCase{"/index.html", 404, kPlain, kNoPage},
                                           ServeCase{"/fonts", 404, kPlain, kNoPage},
                                           ServeCase{"/a/b", 404, kPlain, kNoPage},
                                           ServeCase{"/app.js", 200, "text/javascript", kModule},
                                           ServeCase{"/README", 200, "application/octet-stream", kReadme},
                                           ServeCase{"/index.htm", 404, kPlain, kNotFound}),
                         testing::NamedBy<&ServeCase::target>());

TEST(ServeStatic, HandsOutTheEmbeddedBytesWithoutCopying) {
  const auto response = serve_static(kTree, request_for("/fonts/inter-400.ttf"));
  // The body is a variant; holding the span alternative means the response refers to bytes rather
  // than owning a copy.
  const auto* view = std::get_if<std::span<const unsigned char>>(&response.body);
  ASSERT_NE(view, nullptr);
  // Having the same data pointer as the entry's contents shows that the span points into the
  // embedded tree itself, so the tree must outlive the response.
  EXPECT_EQ(view->data(), kFonts[0].contents.data());
  EXPECT_EQ(view->size(), kFont.size());
}

struct MimeCase {
  std::string_view name;
  std::string_view type;
};

void PrintTo(const MimeCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class MimeTypeForName : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeTypeForName, FollowsTheExtension) {
  EXPECT_EQ(mime_type_for_name(GetParam().name), GetParam().type) << GetParam().name;
}

// The type for any name whose extension is missing or unknown, as the last group of cases shows.
constexpr std::string_view kOctets = "application/octet-stream";

INSTANTIATE_TEST_SUITE_P(
    Cases, MimeTypeForName,
    ::testing::Values(MimeCase{"bundle.min.js", "text/javascript"}, MimeCase{"styles.min.css", "text/css"},
                      MimeCase{"index.html", "text/html"}, MimeCase{"inter-400.ttf", "font/ttf"},
                      MimeCase{"apple-touch-icon.png", "image/png"}, MimeCase{"favicon.ico", "image/x-icon"},
                      MimeCase{"icon.svg", "image/svg+xml"}, MimeCase{"site.webmanifest", "application/manifest+json"},
                      MimeCase{"data.json", "application/json"}, MimeCase{"font.woff2", "font/woff2"},
                      // Case does not matter.
                      MimeCase{"FAVICON.ICO", "image/x-icon"},
                      MimeCase{"Site.WebManifest", "application/manifest+json"},
                      // Only the text after the last dot counts, and a leading dot starts no extension.
                      MimeCase{"archive.tar.gz", "application/gzip"}, MimeCase{".hidden.css", "text/css"},
                      MimeCase{".DS_Store", kOctets}, MimeCase{".js", kOctets}, MimeCase{"README", kOctets},
                      MimeCase{"notes.", kOctets}, MimeCase{"..", kOctets}, MimeCase{"", kOctets},
                      MimeCase{"file.unknownext", kOctets}),
    testing::NamedBy<&MimeCase::name>());

}  // namespace
}  // namespace tessaly::host_server
