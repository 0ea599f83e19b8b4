#pragma once

#include <string_view>

namespace tessaly {

// The commented `.env` written when the file is missing: every key with its
// built-in value, ASCII only, each line ended by a line feed.
extern const std::string_view DEFAULT_ENV_TEMPLATE;

}  // namespace tessaly
