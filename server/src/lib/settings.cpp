/*
 * Turns environment variables into a checked ServerConfig and prints it. load_server_config first
 * reads every key through the lookup, where each helper turns an unset or unreadable value into
 * its default. It then runs the checks in a fixed order and returns the text of the first failure.
 * Warnings and the STUN auto-mode lines are logged while reading and checking, so they come out
 * before any failure. Ports are held as PortSetting, so one parse serves both the check and the
 * stored text. The overload without arguments reads the process environment through
 * process_variable, and log_config_summary prints a finished config.
 */
#include "settings.hpp"

#include "base/utf8.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"
#include "number_forms.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace tessaly {
namespace {

// Only ASCII letters are lowered: the words compared are ASCII, and no other
// letter's lower case could make a text equal one of them.
std::string ascii_lower(std::string text) {
  // The text is taken by value and returned, so the caller's string is untouched; bytes outside
  // 'A' to 'Z', including every byte above 0x7F, pass through unchanged.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// enabled is false only for "none", and then url is empty, which keeps ServerConfig's stun_url
// empty exactly when STUN is disabled.
struct StunSetting {
  std::string url;
  bool enabled;
};

StunSetting read_stun_url(std::optional<std::string> value, const std::string& stun_port) {
  const auto word = ascii_lower(value.value_or("auto"));
  if (word == "none") return {"", false};
  if (word == "auto") {
    StunSetting auto_url{"stun:127.0.0.1:" + stun_port, true};
    log::info(log::server, "STUN auto mode: Server will listen on all interfaces (0.0.0.0:{})", stun_port);
    log::info(log::server, "Server's peer connection will use: {}", auto_url.url);
    log::info(log::server, "Clients will auto-detect STUN URL from the server hostname they use to connect");
    return auto_url;
  }
  // *value is set here: an unset value read as "auto" and returned above.
  return {std::move(*value), true};
}

// An unset value reads as "self". Any word other than "web" or "self", in any case, logs a warning
// and falls back to SelfHosted.
PlatformMode read_platform_mode(std::optional<std::string> value) {
  const auto word = ascii_lower(value.value_or("self"));
  if (word == "web") return PlatformMode::Web;
  if (word != "self") {
    log::warn(log::server, "Invalid PLATFORM_MODE '{}', defaulting to 'self'", log::outside_text(word));
  }
  return PlatformMode::SelfHosted;
}

// A value that parse_u64 rejects silently gets the same fallback as an unset one. Zero passes
// here, and the caller's checks refuse it where zero is not allowed.
std::uint64_t read_count(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value) return fallback;
  return parse_u64(*value).value_or(fallback);
}

// An unparsable port reads as unset. So a bad ICE_PORT_MIN next to a valid ICE_PORT_MAX gives the
// "ICE_PORT_MAX provided without ICE_PORT_MIN" warning, not an error.
std::optional<std::uint16_t> read_ice_port(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto port = parse_u16(*value);
  return port ? std::optional(*port) : std::nullopt;
}

// A missing end gives no range (no restriction) with a warning. The order of the checks decides
// the message: min 5000 with max 4000 fails as reversed, while min 0 with max 0 passes that check
// and fails on zero.
Result<std::optional<IcePortRange>> check_ice_range(std::optional<std::uint16_t> min,
                                                    std::optional<std::uint16_t> max) {
  if (!min && !max) return std::nullopt;
  if (!max) {
    log::warn(log::server, "ICE_PORT_MIN provided without ICE_PORT_MAX. Port range restriction will be disabled.");
    return std::nullopt;
  }
  if (!min) {
    log::warn(log::server, "ICE_PORT_MAX provided without ICE_PORT_MIN. Port range restriction will be disabled.");
    return std::nullopt;
  }
  if (*min > *max) {
    return unexpected(fmt::format("ICE_PORT_MIN ({}) cannot be greater than ICE_PORT_MAX ({})", *min, *max));
  }
  if (*min == 0) return unexpected(std::string("ICE ports must be greater than 0"));
  return IcePortRange{*min, *max};
}

// A port is read once; its check and every use take that one reading, so a
// form the check accepts ("+0123") is the same port wherever it is used.
struct PortSetting {
  // Kept so that error text quotes what was set, not the parsed number.
  std::string as_set;
  tl::expected<std::uint16_t, NumberFormError> number;

  // Plain decimal once it reads as a port; as set otherwise, for the lines printed before the check.
  std::string text() const { return number ? std::to_string(*number) : as_set; }
};

PortSetting read_port(std::string as_set) {
  auto number = parse_u16(as_set);
  return {std::move(as_set), number};
}

// Example: PORT "http" gives "Invalid PORT 'http': " followed by describe's text for the parse
// error.
Result<void> check_port(std::string_view key, const PortSetting& port) {
  if (!port.number) {
    return unexpected(fmt::format("Invalid {} '{}': {}", key, port.as_set, describe(port.number.error())));
  }
  return {};
}

// Only the prefix is checked, and with case, so "STUN:host" fails while "stun:" followed by
// anything passes.
bool has_ice_server_scheme(std::string_view url) {
  return url.starts_with("stun:") || url.starts_with("turn:") || url.starts_with("turns:");
}

// The count is capped before the cast, so a huge count cannot overflow the signed rep. Example:
// 10^12 becomes kLongestTimeLimit, 3,153,600,000 seconds.
std::chrono::seconds whole_seconds(std::uint64_t count) {
  return std::chrono::seconds(
      static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(count, kLongestTimeLimit.count())));
}

}  // namespace

fmt::appender fmt_platform_mode(PlatformMode mode, fmt::appender sink) {
  return fmt::format_to(sink, "{}", mode == PlatformMode::Web ? "Web" : "SelfHosted");
}

// getenv needs a terminated name, hence the copy. A value that is not valid UTF-8 is treated as
// unset, so that key takes its default like a missing one.
std::optional<std::string> process_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Every key is looked up before any check, so the STUN auto-mode lines are printed even when a
// later check fails.
Result<ServerConfig> load_server_config(const VariableLookup& lookup) {
  const auto port = read_port(lookup("PORT").value_or("8080"));
  const auto stun_port = read_port(lookup("STUN_PORT").value_or("3478"));
  auto stun = read_stun_url(lookup("STUN_URL"), stun_port.text());
  const auto platform_mode = read_platform_mode(lookup("PLATFORM_MODE"));
  const auto max_connections = read_count(lookup("MAX_CONNECTIONS"), 500);
  const auto max_connections_per_ip = read_count(lookup("MAX_CONNECTIONS_PER_IP"), 10);
  const auto ice_gathering_secs = read_count(lookup("ICE_GATHERING_TIMEOUT_SECS"), 2);
  const auto overall_request_secs = read_count(lookup("OVERALL_REQUEST_TIMEOUT_SECS"), 30);
  const auto cleanup_interval_secs = read_count(lookup("PERIODIC_CLEANUP_INTERVAL_SECS"), 5);
  const auto stale_age_secs = read_count(lookup("STALE_CONNECTION_AGE_SECS"), 120);
  auto nat_1to1_ip = lookup("NAT_1TO1_IP");
  // An empty NAT_1TO1_IP counts as unset, so the summary shows no mapping.
  if (nat_1to1_ip && nat_1to1_ip->empty()) nat_1to1_ip.reset();
  const auto ice_port_min = read_ice_port(lookup("ICE_PORT_MIN"));
  const auto ice_port_max = read_ice_port(lookup("ICE_PORT_MAX"));

  // Checks run in this order and the first failure is returned: ICE range, PORT, connection and
  // time limits, STUN URL, then STUN_PORT.
  auto ice_port_range = check_ice_range(ice_port_min, ice_port_max);
  if (!ice_port_range) return unexpected(std::move(ice_port_range.error()));
  if (auto ok = check_port("PORT", port); !ok) return unexpected(std::move(ok.error()));

  if (max_connections == 0) return unexpected(std::string("MAX_CONNECTIONS must be greater than 0"));
  if (max_connections > 100000) {
    log::warn(log::server, "MAX_CONNECTIONS ({}) is very high, ensure server has adequate resources", max_connections);
  }
  if (max_connections_per_ip == 0) return unexpected(std::string("MAX_CONNECTIONS_PER_IP must be greater than 0"));
  // This is only a warning; the cap itself is applied where the config is built. Example: 20 per
  // IP with 10 in all stores 10.
  if (max_connections_per_ip > max_connections) {
    log::warn(log::server, "MAX_CONNECTIONS_PER_IP ({}) exceeds MAX_CONNECTIONS ({}), capping to {}",
              max_connections_per_ip, max_connections, max_connections);
  }
  if (ice_gathering_secs == 0) return unexpected(std::string("ICE_GATHERING_TIMEOUT_SECS must be greater than 0"));
  if (ice_gathering_secs > 60) {
    log::warn(log::server, "ICE_GATHERING_TIMEOUT_SECS ({}) is very high, may cause slow responses",
              ice_gathering_secs);
  }
  if (overall_request_secs == 0) return unexpected(std::string("OVERALL_REQUEST_TIMEOUT_SECS must be greater than 0"));
  // Equal values fail too: gathering 2 with overall 2 is refused, while overall 3 passes.
  if (overall_request_secs <= ice_gathering_secs) {
    return unexpected(
        fmt::format("OVERALL_REQUEST_TIMEOUT_SECS ({}) must be greater than ICE_GATHERING_TIMEOUT_SECS ({})",
                    overall_request_secs, ice_gathering_secs));
  }
  if (cleanup_interval_secs == 0) {
    return unexpected(std::string("PERIODIC_CLEANUP_INTERVAL_SECS must be greater than 0"));
  }
  if (stale_age_secs == 0) return unexpected(std::string("STALE_CONNECTION_AGE_SECS must be greater than 0"));
  if (stale_age_secs < 30) {
    log::warn(log::server, "STALE_CONNECTION_AGE_SECS ({}) is very low, may prematurely close active connections",
              stale_age_secs);
  }
  // A disabled STUN has an empty URL, so the scheme is checked only when STUN is enabled.
  if (stun.enabled && !has_ice_server_scheme(stun.url)) {
    return unexpected(
        fmt::format("Invalid STUN/TURN URL format '{}'. Must start with 'stun:', 'turn:', or 'turns:'", stun.url));
  }
  // STUN_PORT is checked last, although its text was already used for the auto URL. Before this
  // check, text() falls back to the value as set.
  if (auto ok = check_port("STUN_PORT", stun_port); !ok) return unexpected(std::move(ok.error()));

  // Both ports are stored through text(), in plain decimal, so a set value such as "+0123" is
  // stored as "123".
  return ServerConfig{
      .port = port.text(),
      .stun_port = stun_port.text(),
      .stun_url = std::move(stun.url),
      .stun_enabled = stun.enabled,
      .nat_1to1_ip = std::move(nat_1to1_ip),
      .ice_gathering_timeout = whole_seconds(ice_gathering_secs),
      .overall_request_timeout = whole_seconds(overall_request_secs),
      .periodic_cleanup_interval = whole_seconds(cleanup_interval_secs),
      .stale_connection_age = whole_seconds(stale_age_secs),
      .max_connections = max_connections,
      .max_connections_per_ip = std::min(max_connections_per_ip, max_connections),
      .ice_port_range = *ice_port_range,
      .platform_mode = platform_mode,
  };
}

// Same as above, with the process environment as the lookup.
Result<ServerConfig> load_server_config() { return load_server_config(process_variable); }

void log_config_summary(const ServerConfig& config) {
  const bool web = config.platform_mode == PlatformMode::Web;
  log::info(log::server, "=== Server Configuration ===");
  // platform_mode is written through the fmt::formatter specialisation, giving "Web" or
  // "SelfHosted".
  log::info(log::server, "Platform Mode: {} ({})", config.platform_mode,
            web ? "Public web service with stricter limits" : "Self-hosted with infinite test support");
  log::info(log::server, "HTTP Port: {}", config.port);
  if (config.stun_enabled) {
    log::info(log::server, "STUN Server: Enabled on port {} (UDP)", config.stun_port);
    log::info(log::server, "STUN URL for clients: {}", log::outside_text(config.stun_url));
  } else {
    log::info(log::server, "STUN Server: Disabled (LAN-only mode)");
  }
  log::info(log::server, "Max Connections: {}", config.max_connections);
  log::info(log::server, "Max Connections Per IP: {}", config.max_connections_per_ip);
  log::info(log::server, "ICE Gathering Timeout: {}s", config.ice_gathering_timeout.count());
  log::info(log::server, "Overall Request Timeout: {}s", config.overall_request_timeout.count());
  log::info(log::server, "Periodic Cleanup Interval: {}s", config.periodic_cleanup_interval.count());
  log::info(log::server, "Stale Connection Age: {}s", config.stale_connection_age.count());
  if (config.nat_1to1_ip) log::info(log::server, "NAT 1-to-1 Mapping: {}", log::outside_text(*config.nat_1to1_ip));
  // Without a range, the summary reports that the operating system picks the ICE ports.
  if (config.ice_port_range) {
    log::info(log::server, "ICE Port Range: {} - {} (UDP)", config.ice_port_range->min, config.ice_port_range->max);
  } else {
    log::info(log::server, "ICE Port Range: Unlimited (OS-managed)");
  }
  log::info(log::server, "============================");
}

}  // namespace tessaly
