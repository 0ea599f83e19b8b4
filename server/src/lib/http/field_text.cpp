/*
 * Two helpers for header field values: a check of their characters and a trim of spaces and tabs
 * at both ends.
 */
#include "http/field_text.hpp"

#include <algorithm>

namespace tessaly::http {
namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_visible_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Read as unsigned, so bytes of 0x80 and above fail the range check, as does DEL (0x7F).
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  // Input made only of spaces and tabs comes back empty, still a view into the caller's buffer.
  return text;
}

}  // namespace tessaly::http
