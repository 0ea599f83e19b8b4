/*
 * Tests how format_line lays out a log line and how settings_from_environment reads colour and
 * filter settings from the environment. They also test the path from replace() and the level calls
 * to a sink. ScopedVariable changes one variable for the span of a scope and restores it
 * afterwards, and utc_seconds_of turns a captured stamp back into seconds so it can be checked
 * against the clock. The sink test installs a silent "off" output before it asserts.
 */
#include "log/output.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tessaly::log {
namespace {

// Sets one variable for a test and puts the old value back.
class ScopedVariable {
 public:
  // A null value unsets the variable. The old value is copied into a std::string first, because
  // the storage getenv points to may be overwritten by the setenv that follows.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that did not exist before the test is unset again, not set to an empty string.
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name's storage must outlive the object; every caller here
  // passes a literal or a constant.
  const char* name_;
  std::optional<std::string> old_;
};

// strptime reads the fields only up to whole seconds and ignores the fraction. timegm treats the
// fields as UTC whatever TZ says, so "1970-01-01T00:00:10" gives 10. The result is comparable with
// the to_time_t values.
std::time_t utc_seconds_of(const std::string& stamp) {
  std::tm parts{};
  ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  return ::timegm(&parts);
}

TEST(LogLine, PlainFormIsUtcTimestampLevelTargetMessage) {
  // A zone far from UTC shows whether the stamp really is UTC.
  ScopedVariable zone("TZ", "KIT-14");  // POSIX form: needs no zone database
  ::tzset();
  // before and after bracket the call at one-second resolution; the stamp must fall between them,
  // inclusive.
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto line = format_line(server, Level::Warn, "Disk is full: 0 bytes", false);
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  ::tzset();

  std::smatch match;
  // The pattern is anchored at both ends and needs six fractional digits, then Z and two spaces.
  // One space is the separator and the other pads "WARN" to the five-character level width.
  ASSERT_TRUE(std::regex_match(line, match,
                               std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.\d{6}Z  WARN webrtc_udp_test_server: )"
                                          R"(Disk is full: 0 bytes\n)")))
      << line;
  const auto stamp = utc_seconds_of(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(LogLine, LevelsArePaddedToOneWidth) {
  const std::pair<Level, std::string> levels[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  for (const auto& [level, name] : levels) {
    const auto line = format_line(host_server, level, "m", false);
    // Everything after the first 'Z' is compared; the stamp ends in Z and nothing after it
    // contains a capital Z. Shorter names are padded on the left, so Info becomes " INFO".
    EXPECT_EQ(line.substr(line.find('Z') + 1), " " + name + " tessaly_server_lib::server: m\n");
  }
}

TEST(LogLine, ColouredFormKeepsTheTextBetweenCodes) {
  const auto line = format_line(server, Level::Error, "boom", true);
  // Code 31 opens the level and code 0 resets it right after, so only the level name is coloured.
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << line;
  // This strips every SGR sequence, leaving the plain form. ERROR fills the width, so a single
  // space follows the Z.
  const auto plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\S+Z ERROR webrtc_udp_test_server: boom\n)"))) << plain;
}

// Whatever a call site passes on uncut, a line shows at most the limit of
// its message, escapes counted as shown, and how much of it was cut.
TEST(LogLine, MessageIsCutAtTheLimitAndSaysHowMuch) {
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  // Each bell is shown as the four characters "\x07", so limit/4 bells fill the limit exactly and
  // the extra one is cut. With a limit of 8 there would be 3 bells: 2 shown (8 characters) and 1
  // byte cut. This assumes kMessageLimit divides by 4.
  const std::string bells(kMessageLimit / 4 + 1, '\x07');
  std::string shown_bells;
  for (std::size_t i = 0; i < kMessageLimit / 4; ++i) shown_bells += "\\x07";
  // The cut count is in message bytes. Sixty thousand bytes against the limit leaves 60000 -
  // kMessageLimit bytes cut.
  const Case cases[] = {
      {"exactly the limit", std::string(kMessageLimit, 'a'), std::string(kMessageLimit, 'a')},
      {"one byte over", std::string(kMessageLimit + 1, 'a'), std::string(kMessageLimit, 'a') + "...[1 bytes cut]"},
      {"sixty thousand bytes", "x" + std::string(59999, 'y'),
       "x" + std::string(kMessageLimit - 1, 'y') + "...[" + std::to_string(60000 - kMessageLimit) + " bytes cut]"},
      {"escapes count as shown", bells, shown_bells + "...[1 bytes cut]"},
  };
  for (const auto& c : cases) {
    const auto line = format_line(server, Level::Error, c.message, false);
    // The message starts after the first ": ", which follows the target. A target's "::" is never
    // followed by a space.
    EXPECT_EQ(line.substr(line.find(": ") + 2), c.shown + "\n") << c.name;
  }
}

TEST(LogOutputSettings, ColoursFollowNoColor) {
  struct Case {
    const char* no_color;  // nullptr: unset
    bool colours;
  };
  // Only a set, non-empty value turns colours off. An empty value and one that is not UTF-8 both
  // leave colours on. Each case checks the setting and also whether the formatted line carries an
  // escape byte.
  for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"\xff", true}}) {
    ScopedVariable no_color("NO_COLOR", c.no_color);
    const auto settings = settings_from_environment();
    EXPECT_EQ(settings.colours, c.colours) << (c.no_color ? c.no_color : "(unset)");
    const auto line = format_line(server, Level::Info, "x", settings.colours);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.colours) << line;
  }
}

TEST(LogOutputSettings, FilterComesFromTessalyLog) {
  {
    ScopedVariable filter(kFilterVariable, "warn,webrtc_udp_test_server=debug");
    const auto settings = settings_from_environment();
    EXPECT_TRUE(settings.filter.allows(server.name, Level::Debug));
    EXPECT_FALSE(settings.filter.allows(host_server.name, Level::Info));
  }
  {
    // With the variable unset the filter is "info": the host's Info passes and the server's Debug
    // does not.
    ScopedVariable filter(kFilterVariable, nullptr);
    const auto settings = settings_from_environment();
    EXPECT_TRUE(settings.filter.allows(host_server.name, Level::Info));
    EXPECT_FALSE(settings.filter.allows(server.name, Level::Debug));
  }
}

TEST(LogOutput, EventsPassTheFilterToTheSink) {
  std::vector<std::string> lines;
  // The sink lambda holds a reference to the local vector, so that vector must outlive this
  // output.
  replace(OutputSettings{*parse_filter("warn"), false, [&](std::string_view line) { lines.emplace_back(line); }});
  info(server, "hidden {}", 1);
  warn(server, "shown {} of {}", 2, "3");
  error(host_server, "also shown");
  // The output is replaced before any assertion. A failing ASSERT_EQ returns early, and without
  // this step the installed sink would keep a reference to the destroyed vector for later tests.
  replace(OutputSettings{*parse_filter("off"), false, [](std::string_view) {}});

  ASSERT_EQ(lines.size(), 2u);
  // info() was dropped by the "warn" filter. The warn call shows that arguments are formatted into
  // the message, including the string "3".
  EXPECT_TRUE(lines[0].ends_with(" WARN webrtc_udp_test_server: shown 2 of 3\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ERROR tessaly_server_lib::server: also shown\n")) << lines[1];
}

}  // namespace
}  // namespace tessaly::log
