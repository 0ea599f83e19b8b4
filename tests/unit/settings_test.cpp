/*
 * Tests load_server_config and log_config_summary. Most cases are table rows: lookup_in serves a
 * map as the variable source. Each row expects either one exact error string or the built-in
 * defaults with the row's changes applied, plus the exact log lines captured during loading, in
 * order. The rows fix that the first failing check ends loading and that warnings logged before it
 * remain. They also fix how counts, time limits, URLs, modes and port ranges are read. Separate
 * tests check that huge time limits stay usable by both clocks, that the overload reading the
 * process environment treats broken UTF-8 as unset, and the text of the summary block.
 */
#include "settings.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using Messages = std::vector<std::string>;

// Turns a map into the lookup that load_server_config takes. A name absent from the map reads as
// unset, while a name mapped to "" is present but empty, which several rows rely on. The lambda
// holds env by reference, so env must outlive the returned lookup.
VariableLookup lookup_in(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
}

// The record an empty environment is expected to produce: STUN in auto mode on 3478, no NAT
// address and no ICE port range. Rows state their expectation as edits to a fresh copy of it, and
// the summary tests start from it as well.
ServerConfig built_in_defaults() {
  return ServerConfig{
      .port = "8080",
      .stun_port = "3478",
      .stun_url = "stun:127.0.0.1:3478",
      .stun_enabled = true,
      .nat_1to1_ip = std::nullopt,
      .ice_gathering_timeout = 2s,
      .overall_request_timeout = 30s,
      .periodic_cleanup_interval = 5s,
      .stale_connection_age = 120s,
      .max_connections = 500,
      .max_connections_per_ip = 10,
      .ice_port_range = std::nullopt,
      .platform_mode = PlatformMode::SelfHosted,
  };
}

// Comparing field by field makes a failure report which field differs, not merely that the two
// records differ.
void expect_same(const ServerConfig& actual, const ServerConfig& expected) {
  EXPECT_EQ(actual.port, expected.port);
  EXPECT_EQ(actual.stun_port, expected.stun_port);
  EXPECT_EQ(actual.stun_url, expected.stun_url);
  EXPECT_EQ(actual.stun_enabled, expected.stun_enabled);
  EXPECT_EQ(actual.nat_1to1_ip, expected.nat_1to1_ip);
  EXPECT_EQ(actual.ice_gathering_timeout, expected.ice_gathering_timeout);
  EXPECT_EQ(actual.overall_request_timeout, expected.overall_request_timeout);
  EXPECT_EQ(actual.periodic_cleanup_interval, expected.periodic_cleanup_interval);
  EXPECT_EQ(actual.stale_connection_age, expected.stale_connection_age);
  EXPECT_EQ(actual.max_connections, expected.max_connections);
  EXPECT_EQ(actual.max_connections_per_ip, expected.max_connections_per_ip);
  EXPECT_EQ(actual.ice_port_range, expected.ice_port_range);
  EXPECT_EQ(actual.platform_mode, expected.platform_mode);
}

// The three INFO lines logged for auto STUN mode, with the port text spliced in as given. The
// auto_shows_unchecked_port row passes "abc" here. That shows these lines are logged before
// STUN_PORT is checked, and that they stay in the log when that check then fails.
Messages auto_mode_lines(const std::string& stun_port) {
  return {"INFO STUN auto mode: Server will listen on all interfaces (0.0.0.0:" + stun_port + ")",
          "INFO Server's peer connection will use: stun:127.0.0.1:" + stun_port,
          "INFO Clients will auto-detect STUN URL from the server hostname they use to connect"};
}

// What an empty environment logs with the default port 3478. Rows that leave both STUN_URL and
// STUN_PORT unset expect these lines first. Rows that set STUN_URL to none or to an explicit URL
// expect none of them.
const Messages kAuto = auto_mode_lines("3478");

// Appends more to a copy of first, so a row can write kAuto followed by its own warnings without
// altering kAuto.
Messages then(Messages first, const Messages& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// One row of the table. The naming lambda at the end of the instantiation turns name into the
// generated test name, so name must be unique and made of letters, digits and underscores.
struct LoadCase {
  std::string name;
  Env env;
  // The record expected as changes to the built-in defaults, unless `error` is set.
  std::function<void(ServerConfig&)> adjust;
  // When set, loading must fail with exactly this text and adjust is never called, which is why
  // error rows can pass an empty function for adjust.
  std::optional<std::string> error;
  // Every line logged while loading, in order; it is checked for passing and failing rows alike.
  Messages messages;
};

// The adjust used by rows whose variables should leave every field at its default.
void no_change(ServerConfig&) {}

class LoadServerConfig : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadServerConfig, BuildsRecordOrFailsWithFirstCheck) {
  const auto& c = GetParam();
  testing::LogCapture capture;
  // The capture exists before loading starts, so every line load_server_config logs is collected.
  // c.env lives in the test parameter, so the reference that lookup_in keeps stays valid for this
  // call.
  const auto result = load_server_config(lookup_in(c.env));
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    // On an unexpected failure, the streamed error text shows which check rejected the row.
    ASSERT_TRUE(result.has_value()) << result.error();
    auto expected = built_in_defaults();
    // adjust edits a fresh copy of the defaults, so a row names only the fields its variables
    // should change.
    c.adjust(expected);
    expect_same(*result, expected);
  }
  // Checked on both paths, so an error row also fixes the warnings logged before its failing check
  // and that no later ones appear.
  EXPECT_EQ(capture.messages(), c.messages);
}

// The fixed tail of the STUN URL error. The rows splice the rejected value between the opening
// text and this tail. The empty-URL row therefore expects "format ''. Must start...", which shows
// an empty value is checked rather than treated as unset.
const std::string kStunFormat = "'. Must start with 'stun:', 'turn:', or 'turns:'";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadServerConfig,
    ::testing::Values(
        LoadCase{"empty_environment", {}, no_change, {}, kAuto},

        // STUN URL: only "none" and "auto" ignore letter case.
        LoadCase{"stun_none_disables",
                 {{"STUN_URL", "NONE"}},
                 [](auto& c) { c.stun_url = "", c.stun_enabled = false; },
                 {},
                 {}},
        LoadCase{"stun_disabled_still_checks_port",
                 {{"STUN_URL", "none"}, {"STUN_PORT", "abc"}},
                 {},
                 "Invalid STUN_PORT 'abc': invalid digit found in string",
                 {}},
        LoadCase{"auto_shows_unchecked_port",
                 {{"STUN_URL", "Auto"}, {"STUN_PORT", "abc"}},
                 {},
                 "Invalid STUN_PORT 'abc': invalid digit found in string",
                 auto_mode_lines("abc")},
        // A port is used as the number its check read, in every place.
        LoadCase{"auto_uses_stun_port_as_read",
                 {{"STUN_PORT", "+03479"}},
                 [](auto& c) { c.stun_port = "3479", c.stun_url = "stun:127.0.0.1:3479"; },
                 {},
                 auto_mode_lines("3479")},
        LoadCase{"capital_scheme_rejected",
                 {{"STUN_URL", "STUN:host:3478"}},
                 {},
                 "Invalid STUN/TURN URL format 'STUN:host:3478" + kStunFormat,
                 {}},
        LoadCase{"empty_url_rejected", {{"STUN_URL", ""}}, {}, "Invalid STUN/TURN URL format '" + kStunFormat, {}},
        LoadCase{"shorter_than_prefix_rejected",
                 {{"STUN_URL", "turn"}},
                 {},
                 "Invalid STUN/TURN URL format 'turn" + kStunFormat,
                 {}},
        LoadCase{"bare_scheme_accepted", {{"STUN_URL", "turns:"}}, [](auto& c) { c.stun_url = "turns:"; }, {}, {}},
        LoadCase{"url_kept_as_written",
                 {{"STUN_URL", "stun:Lab.Example:3478"}},
                 [](auto& c) { c.stun_url = "stun:Lab.Example:3478"; },
                 {},
                 {}},

        // Platform mode.
        LoadCase{"web_any_case",
                 {{"PLATFORM_MODE", "WEB"}},
                 [](auto& c) { c.platform_mode = PlatformMode::Web; },
                 {},
                 kAuto},
        LoadCase{"unknown_mode_warns_lower_cased",
                 {{"PLATFORM_MODE", "Public"}},
                 no_change,
                 {},
                 then(kAuto, {"WARN Invalid PLATFORM_MODE 'public', defaulting to 'self'"})},
        LoadCase{"empty_mode_warns",
                 {{"PLATFORM_MODE", ""}},
                 no_change,
                 {},
                 then(kAuto, {"WARN Invalid PLATFORM_MODE '', defaulting to 'self'"})},

        // Counts: unparsable falls back silently, zero fails, the form is strict.
        LoadCase{"unparsable_counts_fall_back",
                 {{"MAX_CONNECTIONS", "-1"},
                  {"MAX_CONNECTIONS_PER_IP", "1e3"},
                  {"STALE_CONNECTION_AGE_SECS", " 60"},
                  {"ICE_GATHERING_TIMEOUT_SECS", "18446744073709551616"}},
                 no_change,
                 {},
                 kAuto},
        LoadCase{"plus_and_leading_zeros",
                 {{"MAX_CONNECTIONS", "+7"}, {"MAX_CONNECTIONS_PER_IP", "007"}},
                 [](auto& c) { c.max_connections = 7, c.max_connections_per_ip = 7; },
                 {},
                 kAuto},
        LoadCase{"zero_max_connections",
                 {{"MAX_CONNECTIONS", "0"}},
                 {},
                 "MAX_CONNECTIONS must be greater than 0",
                 kAuto},
        LoadCase{"very_high_max_connections_warns",
                 {{"MAX_CONNECTIONS", "100001"}},
                 [](auto& c) { c.max_connections = 100001; },
                 {},
                 then(kAuto, {"WARN MAX_CONNECTIONS (100001) is very high, ensure server has adequate resources"})},
        LoadCase{"largest_count",
                 {{"MAX_CONNECTIONS", "18446744073709551615"}},
                 [](auto& c) { c.max_connections = 18446744073709551615u; },
                 {},
                 then(kAuto, {"WARN MAX_CONNECTIONS (18446744073709551615) is very high, ensure server has adequate "
                              "resources"})},
        LoadCase{"per_ip_capped_to_global",
                 {{"MAX_CONNECTIONS", "5"}, {"MAX_CONNECTIONS_PER_IP", "20"}},
                 [](auto& c) { c.max_connections = 5, c.max_connections_per_ip = 5; },
                 {},
                 then(kAuto, {"WARN MAX_CONNECTIONS_PER_IP (20) exceeds MAX_CONNECTIONS (5), capping to 5"})},
        LoadCase{"zero_per_ip",
                 {{"MAX_CONNECTIONS_PER_IP", "0"}},
                 {},
                 "MAX_CONNECTIONS_PER_IP must be greater than 0",
                 kAuto},

        // Time limits.
        LoadCase{"time_limits_read",
                 {{"ICE_GATHERING_TIMEOUT_SECS", "5"},
                  {"OVERALL_REQUEST_TIMEOUT_SECS", "6"},
                  {"PERIODIC_CLEANUP_INTERVAL_SECS", "1"},
                  {"STALE_CONNECTION_AGE_SECS", "30"}},
                 [](auto& c) {
                   // The four values differ, so a variable read into the wrong field would fail
                   // the comparison. Overall 6 exceeds gathering 5 as required; the
                   // overall_equal_to_gathering row fails at 30 and 30. A stale age of 30 draws no
                   // warning, where low_stale_age_warns shows that 29 does, so kAuto is the whole
                   // log.
                   c.ice_gathering_timeout = 5s, c.overall_request_timeout = 6s;
                   c.periodic_cleanup_interval = 1s, c.stale_connection_age = 30s;
                 },
                 {},
                 kAuto},
        LoadCase{"zero_gathering",
                 {{"ICE_GATHERING_TIMEOUT_SECS", "0"}},
                 {},
                 "ICE_GATHERING_TIMEOUT_SECS must be greater than 0",
                 kAuto},
        LoadCase{"overall_equal_to_gathering",
                 {{"ICE_GATHERING_TIMEOUT_SECS", "30"}, {"OVERALL_REQUEST_TIMEOUT_SECS", "30"}},
                 {},
                 "OVERALL_REQUEST_TIMEOUT_SECS (30) must be greater than ICE_GATHERING_TIMEOUT_SECS (30)",
                 kAuto},
        LoadCase{"long_gathering_only_warns",
                 {{"ICE_GATHERING_TIMEOUT_SECS", "61"}, {"OVERALL_REQUEST_TIMEOUT_SECS", "90"}},
                 [](auto& c) { c.ice_gathering_timeout = 61s, c.overall_request_timeout = 90s; },
                 {},
                 then(kAuto, {"WARN ICE_GATHERING_TIMEOUT_SECS (61) is very high, may cause slow responses"})},
        LoadCase{"zero_overall",
                 {{"OVERALL_REQUEST_TIMEOUT_SECS", "0"}},
                 {},
                 "OVERALL_REQUEST_TIMEOUT_SECS must be greater than 0",
                 kAuto},
        LoadCase{"zero_cleanup_interval",
                 {{"PERIODIC_CLEANUP_INTERVAL_SECS", "0"}},
                 {},
                 "PERIODIC_CLEANUP_INTERVAL_SECS must be greater than 0",
                 kAuto},
        LoadCase{"zero_stale_age",
                 {{"STALE_CONNECTION_AGE_SECS", "0"}},
                 {},
                 "STALE_CONNECTION_AGE_SECS must be greater than 0",
                 kAuto},
        LoadCase{"low_stale_age_warns",
                 {{"STALE_CONNECTION_AGE_SECS", "29"}},
                 [](auto& c) { c.stale_connection_age = 29s; },
                 {},
                 then(kAuto, {"WARN STALE_CONNECTION_AGE_SECS (29) is very low, may prematurely close active "
                              "connections"})},
        LoadCase{"huge_limit_saturates",
                 {{"OVERALL_REQUEST_TIMEOUT_SECS", "18446744073709551615"}},
                 [](auto& c) { c.overall_request_timeout = kLongestTimeLimit; },
                 {},
                 kAuto},

        // NAT address.
        LoadCase{"empty_nat_is_none", {{"NAT_1TO1_IP", ""}}, no_change, {}, kAuto},
        LoadCase{"nat_kept_as_set", {{"NAT_1TO1_IP", "auto"}}, [](auto& c) { c.nat_1to1_ip = "auto"; }, {}, kAuto},

        // ICE port range.
        LoadCase{"zero_range",
                 {{"ICE_PORT_MIN", "0"}, {"ICE_PORT_MAX", "0"}},
                 {},
                 "ICE ports must be greater than 0",
                 kAuto},
        LoadCase{"inverted_range",
                 {{"ICE_PORT_MIN", "5000"}, {"ICE_PORT_MAX", "4000"}},
                 {},
                 "ICE_PORT_MIN (5000) cannot be greater than ICE_PORT_MAX (4000)",
                 kAuto},
        LoadCase{"one_port_range",
                 {{"ICE_PORT_MIN", "4000"}, {"ICE_PORT_MAX", "+4000"}},
                 [](auto& c) {
                   // Equal minimum and maximum make a one-port range. It is accepted because the
                   // inverted_range row shows that only a minimum above the maximum fails. "+4000"
                   // reads as 4000, just as the counts accept a leading plus.
                   c.ice_port_range = IcePortRange{4000, 4000};
                 },
                 {},
                 kAuto},
        LoadCase{"unparsable_max_counts_as_missing",
                 {{"ICE_PORT_MIN", "40000"}, {"ICE_PORT_MAX", "65536"}},
                 no_change,
                 {},
                 then(kAuto, {"WARN ICE_PORT_MIN provided without ICE_PORT_MAX. Port range restriction will be "
                              "disabled."})},
        LoadCase{"only_max",
                 {{"ICE_PORT_MIN", ""}, {"ICE_PORT_MAX", "40010"}},
                 no_change,
                 {},
                 then(kAuto, {"WARN ICE_PORT_MAX provided without ICE_PORT_MIN. Port range restriction will be "
                              "disabled."})},

        // PORT: only its form is checked, with the parser's reason.
        LoadCase{"empty_port", {{"PORT", ""}}, {}, "Invalid PORT '': cannot parse integer from empty string", kAuto},
        LoadCase{"port_too_large",
                 {{"PORT", "70000"}},
                 {},
                 "Invalid PORT '70000': number too large to fit in target type",
                 kAuto},
        LoadCase{"negative_port", {{"PORT", "-1"}}, {}, "Invalid PORT '-1': invalid digit found in string", kAuto},
        LoadCase{"lone_plus_port", {{"PORT", "+"}}, {}, "Invalid PORT '+': invalid digit found in string", kAuto},
        LoadCase{"bad_digit_beats_overflow",
                 {{"PORT", "99999x"}},
                 {},
                 "Invalid PORT '99999x': invalid digit found in string",
                 kAuto},
        LoadCase{"port_zero_accepted", {{"PORT", "0"}}, [](auto& c) { c.port = "0"; }, {}, kAuto},

        // Only the first failing check is seen; warnings before it stay, later ones never appear.
        LoadCase{"port_error_before_count_error",
                 {{"PORT", "x"}, {"MAX_CONNECTIONS", "0"}},
                 {},
                 "Invalid PORT 'x': invalid digit found in string",
                 kAuto},
        LoadCase{"range_error_before_all",
                 {{"PORT", "x"}, {"MAX_CONNECTIONS", "0"}, {"ICE_PORT_MIN", "2"}, {"ICE_PORT_MAX", "1"}},
                 {},
                 "ICE_PORT_MIN (2) cannot be greater than ICE_PORT_MAX (1)",
                 kAuto},
        LoadCase{"warnings_up_to_the_failure",
                 {{"MAX_CONNECTIONS", "200000"},
                  {"MAX_CONNECTIONS_PER_IP", "300000"},
                  {"ICE_GATHERING_TIMEOUT_SECS", "61"},
                  {"STALE_CONNECTION_AGE_SECS", "10"}},
                 {},
                 "OVERALL_REQUEST_TIMEOUT_SECS (30) must be greater than ICE_GATHERING_TIMEOUT_SECS (61)",
                 then(kAuto,
                      {"WARN MAX_CONNECTIONS (200000) is very high, ensure server has adequate resources",
                       "WARN MAX_CONNECTIONS_PER_IP (300000) exceeds MAX_CONNECTIONS (200000), capping to 200000",
                       "WARN ICE_GATHERING_TIMEOUT_SECS (61) is very high, may cause slow responses"})},
        LoadCase{"every_warning_in_order",
                 {{"PLATFORM_MODE", "x"},
                  {"ICE_PORT_MAX", "1"},
                  {"MAX_CONNECTIONS", "200000"},
                  {"MAX_CONNECTIONS_PER_IP", "300000"},
                  {"ICE_GATHERING_TIMEOUT_SECS", "61"},
                  {"OVERALL_REQUEST_TIMEOUT_SECS", "62"},
                  {"STALE_CONNECTION_AGE_SECS", "10"}},
                 [](auto& c) {
                   // This row holds only warnings, so loading succeeds. The unknown mode and the
                   // lone ICE_PORT_MAX leave their fields at the defaults, the per-IP count 300000
                   // is capped to the global 200000, and overall 62 stays above gathering 61. The
                   // expected log fixes the order of the checks: mode, port range, connection
                   // counts, gathering limit, stale age.
                   c.max_connections = 200000, c.max_connections_per_ip = 200000;
                   // A stale age of 10 falls below the warning threshold, as 29 does in
                   // low_stale_age_warns, yet it is still kept, because that check only warns.
                   c.ice_gathering_timeout = 61s, c.overall_request_timeout = 62s, c.stale_connection_age = 10s;
                 },
                 {},
                 then(kAuto,
                      {"WARN Invalid PLATFORM_MODE 'x', defaulting to 'self'",
                       "WARN ICE_PORT_MAX provided without ICE_PORT_MIN. Port range restriction will be "
                       "disabled.",
                       "WARN MAX_CONNECTIONS (200000) is very high, ensure server has adequate resources",
                       "WARN MAX_CONNECTIONS_PER_IP (300000) exceeds MAX_CONNECTIONS (200000), capping to 200000",
                       "WARN ICE_GATHERING_TIMEOUT_SECS (61) is very high, may cause slow responses",
                       "WARN STALE_CONNECTION_AGE_SECS (10) is very low, may prematurely close active "
                       "connections"})}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// Sets variables for one test and puts the previous values back.
class ScopedEnv {
 public:
  // Records the variable's value before this object first changes it, then overwrites it; the 1
  // passed to setenv replaces any existing value.
  void set(const char* name, const char* value) {
    remember(name);
    ::setenv(name, value, 1);
  }
  // Records the prior value before removing the variable, so the destructor can put it back.
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  // Puts back each variable this object touched: one that held a value gets that value again, and
  // one that was unset is removed.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    // Only the first call for a name stores anything. After several set or unset calls on one
    // name, the destructor restores the value from before the first call, not an intermediate one.
    if (saved_.count(name)) return;
    // getenv returns a pointer into the environment's own storage, which a later setenv may
    // change, so the text is copied into a string at once.
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // Keyed by variable name; nullopt marks a variable that was absent before the test touched it.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The server arms timers and compares ages with these limits; a limit the
// clocks cannot hold would wrap round and strike at once.
TEST(LoadServerConfig, HugeTimeLimitsStayUsableByTheClocks) {
  // Each value lies far beyond the 99 years the asserts below require. The test expects loading to
  // succeed and each resulting limit to be a duration that both clocks can add to now() without
  // wrapping. The huge_limit_saturates row shows that the overall limit is capped at
  // kLongestTimeLimit for such input.
  const Env env{{"ICE_GATHERING_TIMEOUT_SECS", "99999999999"},
                {"OVERALL_REQUEST_TIMEOUT_SECS", "18446744073709551615"},
                {"PERIODIC_CLEANUP_INTERVAL_SECS", "9223372036854775807"},
                {"STALE_CONNECTION_AGE_SECS", "10000000000"}};
  // Captured so that any warnings these values draw stay out of the test output; the captured
  // lines are not checked here.
  testing::LogCapture capture;
  const auto config = load_server_config(lookup_in(env));
  ASSERT_TRUE(config.has_value()) << config.error();
  for (const auto limit : {config->ice_gathering_timeout, config->overall_request_timeout,
                           config->periodic_cleanup_interval, config->stale_connection_age}) {
    // Converted implicitly into each clock's own duration type, as code that arms a steady timer
    // or stamps a wall-clock time would do.
    const std::chrono::steady_clock::duration steady = limit;
    const std::chrono::system_clock::duration wall = limit;
    // 24h * 365 * 99 is 867,240 hours, about 99 years. A limit that wrapped on addition would land
    // before or near now() and fail this comparison. The gap between the two now() calls is
    // negligible against 99 years.
    EXPECT_GT(std::chrono::steady_clock::now() + steady, std::chrono::steady_clock::now() + 24h * 365 * 99);
    EXPECT_GT(std::chrono::system_clock::now() + wall, std::chrono::system_clock::now() + 24h * 365 * 99);
  }
}

// The thirteen variables the table rows use are unset first, so values from the test process's own
// environment cannot change the outcome; ScopedEnv restores them when the test ends.
TEST(LoadServerConfigFromProcess, ReadsTheEnvironmentAndTreatsBadUtf8AsUnset) {
  ScopedEnv env;
  for (const char* key :
       {"PORT", "STUN_PORT", "STUN_URL", "PLATFORM_MODE", "MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_IP",
        "ICE_GATHERING_TIMEOUT_SECS", "OVERALL_REQUEST_TIMEOUT_SECS", "PERIODIC_CLEANUP_INTERVAL_SECS",
        "STALE_CONNECTION_AGE_SECS", "NAT_1TO1_IP", "ICE_PORT_MIN", "ICE_PORT_MAX"}) {
    env.unset(key);
  }
  // Setting STUN_URL to none disables STUN and keeps the auto-mode lines out of the log, so the
  // final check can expect the log to be empty.
  env.set("STUN_URL", "none");
  env.set("MAX_CONNECTIONS", "42");
  env.set("PLATFORM_MODE", "w\xc3\x28");  // broken UTF-8: as if unset, so no warning
  env.set("NAT_1TO1_IP", "\xff");

  testing::LogCapture capture;
  // The overload without a lookup reads the process environment prepared above.
  const auto config = load_server_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->max_connections, 42u);
  EXPECT_FALSE(config->stun_enabled);
  EXPECT_EQ(config->platform_mode, PlatformMode::SelfHosted);
  // "\xff" is not valid UTF-8 either, so NAT_1TO1_IP counts as unset and no address is kept.
  EXPECT_EQ(config->nat_1to1_ip, std::nullopt);
  EXPECT_TRUE(capture.messages().empty());
}

// fmt writes the enumerator's own name, and the format text around the field is kept, as the
// brackets show.
TEST(PlatformModeFormat, WritesShortName) {
  EXPECT_EQ(fmt::format("{}", PlatformMode::Web), "Web");
  EXPECT_EQ(fmt::format("[{}]", PlatformMode::SelfHosted), "[SelfHosted]");
}

// With no NAT address, no NAT line appears, and an absent port range prints as unlimited. Enabled
// STUN takes two lines, one for its port and one for the client URL.
TEST(LogConfigSummary, DefaultsBlock) {
  testing::LogCapture capture;
  log_config_summary(built_in_defaults());
  EXPECT_EQ(capture.messages(), (Messages{
                                    "INFO === Server Configuration ===",
                                    "INFO Platform Mode: SelfHosted (Self-hosted with infinite test support)",
                                    "INFO HTTP Port: 8080",
                                    "INFO STUN Server: Enabled on port 3478 (UDP)",
                                    "INFO STUN URL for clients: stun:127.0.0.1:3478",
                                    "INFO Max Connections: 500",
                                    "INFO Max Connections Per IP: 10",
                                    "INFO ICE Gathering Timeout: 2s",
                                    "INFO Overall Request Timeout: 30s",
                                    "INFO Periodic Cleanup Interval: 5s",
                                    "INFO Stale Connection Age: 120s",
                                    "INFO ICE Port Range: Unlimited (OS-managed)",
                                    "INFO ============================",
                                }));
}

// Compared with the defaults block, disabled STUN replaces the two STUN lines with a single
// Disabled line. A NAT address adds its own line before the port range, and a range prints both of
// its ends. Web mode changes only the text of the mode line.
TEST(LogConfigSummary, WebWithoutStunWithNatAndRange) {
  auto config = built_in_defaults();
  config.platform_mode = PlatformMode::Web;
  config.port = "41234";
  config.stun_enabled = false;
  config.stun_url = "";
  config.nat_1to1_ip = "auto";
  config.ice_port_range = IcePortRange{40000, 40010};
  config.max_connections_per_ip = 3;
  config.stale_connection_age = 60s;

  testing::LogCapture capture;
  log_config_summary(config);
  EXPECT_EQ(capture.messages(), (Messages{
                                    "INFO === Server Configuration ===",
                                    "INFO Platform Mode: Web (Public web service with stricter limits)",
                                    "INFO HTTP Port: 41234",
                                    "INFO STUN Server: Disabled (LAN-only mode)",
                                    "INFO Max Connections: 500",
                                    "INFO Max Connections Per IP: 3",
                                    "INFO ICE Gathering Timeout: 2s",
                                    "INFO Overall Request Timeout: 30s",
                                    "INFO Periodic Cleanup Interval: 5s",
                                    "INFO Stale Connection Age: 60s",
                                    "INFO NAT 1-to-1 Mapping: auto",
                                    "INFO ICE Port Range: 40000 - 40010 (UDP)",
                                    "INFO ============================",
                                }));
}

}  // namespace
}  // namespace tessaly
