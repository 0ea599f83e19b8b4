#pragma once
// The character rules of header field values.

#include <string_view>

namespace tessaly::http {

// True when the text holds only visible ASCII, spaces and tabs.
bool is_visible_text(std::string_view text);

// The text without the spaces and tabs at either end.
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace tessaly::http
