#include "log/output.hpp"
#include "rtc/native/log_bridge.hpp"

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
  // The stack's severities whose records reach our log, least severe first.
  std::vector<std::string> carried;
};

// Writes one record at each of the stack's severities and exits 0 when
// exactly the expected ones were formatted and reached the log.
[[noreturn]] void log_each_severity_and_check(const Case& c) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::replace(log::OutputSettings{*log::parse_filter(c.filter), false, [&](std::string_view line) {
                                     std::lock_guard lock(mutex);
                                     lines.emplace_back(line);
                                   }});
  install_log_bridge();

  std::vector<std::string> formatted;
  const auto mark = [&](const char* name) {
    formatted.emplace_back(name);
    return name;
  };
  RTC_LOG(LS_VERBOSE) << "record " << mark("verbose");
  RTC_LOG(LS_INFO) << "record " << mark("info");
  RTC_LOG(LS_WARNING) << "record " << mark("warning");
  RTC_LOG(LS_ERROR) << "record " << mark("error");

  bool ok = formatted == c.carried && lines.size() == c.carried.size();
  for (std::size_t i = 0; ok && i < lines.size(); ++i) {
    ok = lines[i].find(" webrtc: ") != std::string::npos && lines[i].find("record " + c.carried[i]) != std::string::npos;
  }
  if (!ok) {
    std::cerr << "formatted:";
    for (const auto& f : formatted) std::cerr << ' ' << f;
    std::cerr << "\nlines:\n";
    for (const auto& l : lines) std::cerr << l;
  }
  std::exit(ok ? 0 : 1);
}

// The bridge is set up once per process, for the filter of that moment, so
// each case runs in a fresh process of its own.
TEST(RtcLogBridge, FormatsOnlyTheStackRecordsThatTheFilterLetsThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Case> cases{
      {"info", {"warning", "error"}},
      {"debug", {"info", "warning", "error"}},
      {"info,webrtc=trace", {"verbose", "info", "warning", "error"}},
      {"info,webrtc=off", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(log_each_severity_and_check(c), ::testing::ExitedWithCode(0), "") << "filter " << c.filter;
  }
}

}  // namespace
}  // namespace tessaly::rtc_adapter::native
