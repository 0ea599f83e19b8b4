#pragma once
// The content of config.json: the port of the last successful start, read
// and written here alone.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::desktop {

struct AppConfig {
  std::optional<std::uint16_t> last_port;
};

// Accepts an object whose `last_port` is missing, null or 0 to 65535 (other
// keys ignored), or an array of exactly one such value.
Result<AppConfig> parse_app_config(std::string_view text);

// The compact JSON object that parse_app_config reads back.
std::string write_app_config(const AppConfig& config);

}  // namespace tessaly::desktop
