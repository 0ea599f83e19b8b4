/*
 * Maps a file name to a Content-Type by taking the text after its last dot and searching a fixed
 * table of lower-case extensions, compared without regard to case. Names with no usable extension,
 * and extensions absent from the table, fall back to application/octet-stream. Every returned view
 * refers to a string literal, so it stays valid for the whole process.
 */
#include "app/src/server/mime_types.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace tessaly::host_server {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Common extensions with the first type the usual registries list for each.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "js" does not match "json"; unsigned char keeps
  // tolower defined for high bytes.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::string_view mime_type_for_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // dot == 0 rejects hidden-file names such as ".DS_Store"; ".." needs its own test because rfind
  // finds its last dot at index 1.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return kOctetStream;
  // Examples: "Photo.JPG" gives "JPG", matched to image/jpeg; "a.tar.gz" gives "gz"
  // (application/gzip); "notes." gives an empty extension that no key equals.
  const auto extension = file_name.substr(dot + 1);
  const auto it =
      std::ranges::find_if(kTypes, [&](const auto& entry) { return equals_ignoring_case(entry.first, extension); });
  // Unknown extensions such as "exe" end at the octet-stream default.
  return it == std::ranges::end(kTypes) ? kOctetStream : it->second;
}

}  // namespace tessaly::host_server
