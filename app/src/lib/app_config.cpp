/*
 * Turns the text of config.json into an AppConfig and back. parse_app_config counts top-level
 * last_port keys while parsing, rejects malformed text and duplicates, then accepts an object or a
 * one-element array and has read_port check the value. Every rejection is a message naming what
 * was expected.
 */
#include "app/src/lib/app_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace tessaly::desktop {
namespace {

// Containers are named by their kind: printing one may recurse as deep as a
// damaged file nests it.
std::string describe(const nlohmann::json& value) {
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  return value.dump();
}

Result<std::optional<std::uint16_t>> read_port(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>{};
  constexpr auto max = std::numeric_limits<std::uint16_t>::max();
  // Only unsigned integers up to 65535 pass here, so 70000 or 4000.5 go on to the error.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value.get<std::uint64_t>())};
  }
  // A signed integer equal to 0 is also taken as port 0; any negative one falls to the error.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::optional<std::uint16_t>{0};
  return unexpected(fmt::format("invalid value {} for last_port, expected u16", describe(value)));
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  // The parser keeps the last of two equal keys, so duplicates are caught on the way.
  int last_port_keys = 0;
  const auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // depth 1 limits the count to keys of the top-level object, so a nested last_port is not
    // counted.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "last_port") ++last_port_keys;
    return true;
  };
  // With exceptions off, text that cannot be parsed yields a discarded value instead of throwing;
  // the callback always returns true, so it never discards anything itself.
  const auto value = nlohmann::json::parse(text, count_keys, false);
  if (value.is_discarded()) return unexpected(std::string("malformed JSON, expected struct AppConfig"));
  if (last_port_keys > 1) return unexpected(std::string("duplicate field `last_port` in struct AppConfig"));

  // A missing key leaves this empty, so "{}" gives an AppConfig with no port.
  Result<std::optional<std::uint16_t>> port = std::optional<std::uint16_t>{};
  if (value.is_object()) {
    if (const auto it = value.find("last_port"); it != value.end()) port = read_port(*it);
  } else if (value.is_array()) {
    if (value.size() != 1) return unexpected(std::string("invalid length, expected struct AppConfig with 1 element"));
    port = read_port(value[0]);
  } else {
    return unexpected(std::string("invalid type, expected struct AppConfig"));
  }
  // Both accepted forms meet here, so a bad port value fails the same way in either.
  if (!port) return unexpected(port.error());
  return AppConfig{*port};
}

std::string write_app_config(const AppConfig& config) {
  nlohmann::json value = nlohmann::json::object();
  // An unset port is written as null, which keeps the key present and reads back as no port.
  value["last_port"] = config.last_port ? nlohmann::json(*config.last_port) : nlohmann::json(nullptr);
  return value.dump();
}

}  // namespace tessaly::desktop
