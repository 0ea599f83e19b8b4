#pragma once
// The settings of one server run, read from environment variables.

#include "base/result.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

enum class PlatformMode { Web, SelfHosted };

// Writes the short name, "Web" or "SelfHosted".
fmt::appender fmt_platform_mode(PlatformMode mode, fmt::appender sink);

struct IcePortRange {
  std::uint16_t min;
  std::uint16_t max;

  bool operator==(const IcePortRange&) const = default;
};

// Longer time limits are cut to this. Every limit is added to the current
// time of a clock that counts nanoseconds in 64 bits and ends in 2262, so a
// limit must leave room for that; a century is as good as never.
inline constexpr std::chrono::seconds kLongestTimeLimit = std::chrono::hours(24 * 365 * 100);

struct ServerConfig {
  std::string port;       // plain decimal text; the server run replaces it with the bound port
  std::string stun_port;  // plain decimal text
  std::string stun_url;   // empty exactly when STUN is disabled
  bool stun_enabled;
  std::optional<std::string> nat_1to1_ip;  // an address or "auto", as set
  std::chrono::seconds ice_gathering_timeout;
  std::chrono::seconds overall_request_timeout;
  std::chrono::seconds periodic_cleanup_interval;
  std::chrono::seconds stale_connection_age;
  std::uint64_t max_connections;
  std::uint64_t max_connections_per_ip;
  std::optional<IcePortRange> ice_port_range;
  PlatformMode platform_mode;
};

// The value of a variable by its exact name; none when unset or not UTF-8.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as a VariableLookup.
std::optional<std::string> process_variable(std::string_view name);

// Reads every key, warns about doubtful values, and fails with the text of the
// first check that does not pass. Notices already printed stay printed.
Result<ServerConfig> load_server_config(const VariableLookup& lookup);
Result<ServerConfig> load_server_config();

void log_config_summary(const ServerConfig& config);

}  // namespace tessaly

template <>
struct fmt::formatter<tessaly::PlatformMode> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(tessaly::PlatformMode mode, format_context& ctx) const {
    return tessaly::fmt_platform_mode(mode, ctx.out());
  }
};
