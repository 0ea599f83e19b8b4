#include "rtc/native/log_bridge.hpp"
#include "log/output.hpp"

#include <rtc_base/logging.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace tessaly::rtc_adapter::native {
namespace {

struct Case {
  const char* filter;
  // The records the stack formats, in the order written.
  std::vector<std::string> formatted;
  // The lines that reach our log, each as "LEVEL webrtc: text".
  std::vector<std::string> lines;
};

const std::string kHostile = "hostile\x1b]0;owned\x07" + std::string(65536, 'x');
// What the log shows of it: escaped, 400 bytes, and how much was cut.
const std::string kHostileShown = "hostile\\x1b]0;owned\\x07" + std::string(400 - 23, 'x') + "...[65159 bytes cut]";

// Writes records at each of the stack's severities, from a source of the
// stack's connection machinery (this file, as far as the stack knows) and
// from its socket layer, and exits 0 when exactly the expected ones were
// formatted and reached the log as expected.
[[noreturn]] void log_records_and_check(const Case& c) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::replace(log::OutputSettings{*log::parse_filter(c.filter), false, [&](std::string_view line) {
                                     std::lock_guard lock(mutex);
                                     // Without the time stamp and the line feed.
                                     auto text = std::string(line.substr(line.find(' ') + 1));
                                     text.pop_back();
                                     lines.push_back(text.substr(text.find_first_not_of(' ')));
                                   }});
  install_log_bridge();

  std::vector<std::string> formatted;
  const auto mark = [&](std::string name) {
    formatted.push_back(name);
    return name;
  };
  constexpr const char* socket_source = "../../rtc_base/physical_socket_server.cc";
  RTC_LOG(LS_VERBOSE) << mark("verbose");
  RTC_LOG(LS_INFO) << mark("info");
  RTC_LOG(LS_WARNING) << mark("warning");
  RTC_LOG(LS_ERROR) << mark("error");
  !rtc::LogMessage::IsNoop(rtc::LS_WARNING) && RTC_LOG_FILE_LINE(rtc::LS_WARNING, socket_source, 1)
                                                   << mark("socket warning");
  !rtc::LogMessage::IsNoop(rtc::LS_ERROR) && RTC_LOG_FILE_LINE(rtc::LS_ERROR, socket_source, 2) << mark("socket error");
  RTC_LOG(LS_ERROR) << mark(kHostile);

  const bool ok = formatted == c.formatted && lines == c.lines;
  if (!ok) {
    std::cerr << "formatted:";
    for (const auto& f : formatted) std::cerr << " [" << f.substr(0, 20) << ']';
    std::cerr << "\nlines:\n";
    for (const auto& l : lines) std::cerr << l.substr(0, 200) << '\n';
  }
  std::exit(ok ? 0 : 1);
}

// The bridge is set up once per process, for the filter of that moment, so
// each case runs in a fresh process of its own.
TEST(RtcLogBridge, CarriesWarningsOnlyFromTheSocketLayerAndEveryRecordBoundedAndEscaped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> debug_lines{
      "DEBUG webrtc: info",          "DEBUG webrtc: warning",      "DEBUG webrtc: error",
      "WARN webrtc: socket warning", "ERROR webrtc: socket error", "DEBUG webrtc: " + kHostileShown,
  };
  auto trace_lines = debug_lines;
  trace_lines.insert(trace_lines.begin(), "TRACE webrtc: verbose");
  const std::vector<Case> cases{
      {"info",
       {"warning", "error", "socket warning", "socket error", kHostile},
       {"WARN webrtc: socket warning", "ERROR webrtc: socket error"}},
      {"debug", {"info", "warning", "error", "socket warning", "socket error", kHostile}, debug_lines},
      {"info,webrtc=trace",
       {"verbose", "info", "warning", "error", "socket warning", "socket error", kHostile},
       trace_lines},
      {"info,webrtc=off", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(log_records_and_check(c), ::testing::ExitedWithCode(0), "") << "filter " << c.filter;
  }
}

}  // namespace
}  // namespace tessaly::rtc_adapter::native
