#pragma once
// The content of config.json: the port of the last successful start.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaly::desktop {

struct AppConfig {
  std::optional<std::uint16_t> last_port;
};

// Accepts an object whose `last_port` is missing, null or 0 to 65535 (other
// keys ignored), or an array of exactly one such value.
Result<AppConfig> parse_app_config(std::string_view text);

}  // namespace tessaly::desktop
