/*
 * Decides whether a Content-Type value names JSON. It checks for visible text, then reads the
 * type, '/', the subtype and ';'-separated parameters from a string_view that each step consumes.
 * Only a value that is well formed throughout gets its type and subtype, or the subtype's suffix,
 * compared.
 */
#include "http/json_content_type.hpp"

#include "http/field_text.hpp"

#include <boost/beast/core/string.hpp>

#include <cctype>
#include <string_view>

namespace tessaly::http {
namespace {

// RFC 7230 token characters.
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Removes and returns the longest prefix of token characters; an empty result means the next
// character is not one.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Consumes a quoted string, skipping the byte after each backslash. It is false when the closing
// quote never comes or a backslash is the last byte.
bool take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  while (!s.empty()) {
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c == '\\') {
      if (s.empty()) return false;
      s.remove_prefix(1);
    }
  }
  return false;
}

// Each round takes optional blanks, ';', a token name, '=' and a token or quoted value. For
// example "; charset=utf-8 " passes, while "; charset" fails once the name leaves nothing after
// it.
bool parameters_well_formed(std::string_view s) {
  while (true) {
    s = trim_spaces_and_tabs(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    s = trim_spaces_and_tabs(s);
    if (s.empty()) return true;  // a trailing ";" is tolerated
    if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return false;
    } else if (take_token(s).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header_value) {
  if (!header_value) return false;
  std::string_view s = *header_value;
  if (!is_visible_text(s)) return false;

  const auto type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const auto subtype = take_token(s);
  if (subtype.empty() || !parameters_well_formed(s)) return false;
  if (!boost::beast::iequals(type, "application")) return false;

  // rfind takes the last '+', so "vnd.a+b+json" has the suffix "json". With no '+' the suffix is
  // empty, and only a subtype of exactly "json" matches.
  const auto plus = subtype.rfind('+');
  const auto suffix = plus == std::string_view::npos ? std::string_view() : subtype.substr(plus + 1);
  return boost::beast::iequals(subtype, "json") || boost::beast::iequals(suffix, "json");
}

}  // namespace tessaly::http
