/*
 * Table-driven tests of filter_from_variable. Each case pairs a variable value, or none, with one
 * event's target and level and the decision the resulting filter must give for it. The fixture
 * builds a fresh filter for each case and asks allows() once, so no state carries from one case to
 * the next. filter_case_name turns each case into a readable test name from the value, the target
 * and the level.
 */
#include "log/filter.hpp"

#include "case_name.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessaly::log {
namespace {

struct FilterCase {
  // Unset and empty are different inputs: the table shows that unset behaves like "info", while an
  // empty string lets only errors through.
  const char* variable;  // nullptr: unset
  std::string_view target;
  Level level;
  bool allowed;
};

class FilterFromVariable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromVariable, DecidesEachEvent) {
  const auto& c = GetParam();
  EXPECT_EQ(filter_from_variable(c.variable).allows(c.target, c.level), c.allowed)
      << (c.variable ? c.variable : "(unset)") << " / " << c.target;
}

std::string filter_case_name(const ::testing::TestParamInfo<FilterCase>& info) {
  // Indexed by the level's integer value, so this assumes Level counts up from 0 in exactly this
  // order.
  constexpr const char* kLevels[] = {"trace", "debug", "info", "warn", "error"};
  const auto& c = info.param;
  // The three-way choice keeps unset, empty and set values apart in names. For example, the first
  // case becomes "unset webrtc_udp_test_server info" before case_name adds the index.
  return testing::case_name(info.index, fmt::format("{} {} {}",
                                                    !c.variable   ? "unset"
                                                    : *c.variable ? c.variable
                                                                  : "empty",
                                                    c.target, kLevels[static_cast<int>(c.level)]));
}

// kHost sits below "tessaly_server_lib" at a `::` boundary, so a directive on that prefix covers
// it. "tessaly_server" is only a text prefix, so it matches nothing and the value falls back to
// errors only.
constexpr std::string_view kServer = "webrtc_udp_test_server";
constexpr std::string_view kHost = "tessaly_server_lib::server";

// Traced from the table: "=loud" spoils the whole value, so Debug is refused and Info passes, the
// same as unset. "DEBUG" passes Debug, so level names ignore case. "off" on the server target
// blocks even Error, although the general "info" comes after it.
INSTANTIATE_TEST_SUITE_P(Cases, FilterFromVariable,
                         ::testing::Values(
                             // Unset means "info".
                             FilterCase{nullptr, kServer, Level::Info, true},
                             FilterCase{nullptr, kServer, Level::Debug, false},
                             FilterCase{nullptr, kHost, Level::Warn, true},
                             // One malformed directive drops the whole value.
                             FilterCase{"debug,webrtc_udp_test_server=loud", kServer, Level::Debug, false},
                             FilterCase{"debug,webrtc_udp_test_server=loud", kServer, Level::Info, true},
                             FilterCase{"verbose", kServer, Level::Info, true},
                             FilterCase{"=debug", kServer, Level::Debug, false},
                             // The most specific directive wins; a target covers its `::` children.
                             FilterCase{"warn,webrtc_udp_test_server=debug", kServer, Level::Debug, true},
                             FilterCase{"warn,webrtc_udp_test_server=debug", kHost, Level::Info, false},
                             FilterCase{"tessaly_server_lib=trace", kHost, Level::Trace, true},
                             FilterCase{"tessaly_server=trace", kHost, Level::Error, true},  // no match: errors only
                             FilterCase{"tessaly_server=trace", kHost, Level::Warn, false},
                             FilterCase{"webrtc_udp_test_server=off,info", kServer, Level::Error, false},
                             FilterCase{"DEBUG", kServer, Level::Debug, true},
                             // An empty value has no directives: only errors pass.
                             FilterCase{"", kServer, Level::Error, true}, FilterCase{"", kServer, Level::Warn, false},
                             // Not UTF-8 counts as unset.
                             FilterCase{"\xff", kServer, Level::Info, true}),
                         filter_case_name);

}  // namespace
}  // namespace tessaly::log
