#include "rtc/native/log_bridge.hpp"

#include "log/outside_text.hpp"

#include <rtc_base/logging.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>

namespace rtc {

// The stack formats every record as soon as any sink is registered, and only
// then asks each sink's severity whether to pass it on: with our filter at
// "info", a third of a busy server's time went on verbose records thrown
// away. Its hint that no sink is registered is reachable only through
// this friend, meant for its own tests. With the hint set, the severity check
// alone decides, and the sinks are still walked for every record it passes.
class LogMessageForTesting {
 public:
  static void format_only_what_sinks_take() { LogMessage::streams_empty_.store(true, std::memory_order_relaxed); }
};

}  // namespace rtc

namespace tessaly::rtc_adapter::native {
namespace {

// The stack's "info" is its per-connection diagnostic chatter, dozens of lines
// for every test connection: it belongs with our debug lines.
constexpr std::array<std::pair<rtc::LoggingSeverity, log::Level>, 4> kLevels{{
    {rtc::LS_VERBOSE, log::Level::Trace},
    {rtc::LS_INFO, log::Level::Debug},
    {rtc::LS_WARNING, log::Level::Warn},
    {rtc::LS_ERROR, log::Level::Error},
}};

// The stack's warnings and errors mostly tell of a peer coming and going (a
// check without a password, an abort, a transport closed twice), which our
// own lines already show as connection states. Only the sources that open,
// bind and send on the machine's sockets and list its networks report what
// an administrator can mend (a port range too small, an address in use);
// every other source's warnings and errors are debug lines.
constexpr std::array<std::string_view, 4> kMachineSources{
    "physical_socket_server.cc",
    "basic_packet_socket_factory.cc",
    "network.cc",
    "basic_port_allocator.cc",
};

// A record's text may repeat a client's SDP, ICE attributes or data.
constexpr std::size_t kRecordLimit = 400;

log::Level level_of(rtc::LoggingSeverity severity, std::string_view source) {
  log::Level level = log::Level::Error;
  for (const auto& [s, l] : kLevels) {
    if (s == severity) level = l;
  }
  const bool from_machine = std::find(kMachineSources.begin(), kMachineSources.end(), source) != kMachineSources.end();
  return from_machine ? level : std::min(level, log::Level::Debug);
}

// The least severe record that our filter lets through, none when it lets none.
rtc::LoggingSeverity minimum_severity() {
  for (const auto& [severity, level] : kLevels) {
    if (log::enabled(stack_log, level)) return severity;
  }
  return rtc::LS_NONE;
}

void forward(rtc::LoggingSeverity severity, std::string_view source, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  const auto level = level_of(severity, source);
  if (log::enabled(stack_log, level)) log::write(stack_log, level, log::outside_text(message, kRecordLimit));
}

class Bridge final : public rtc::LogSink {
 public:
  using rtc::LogSink::OnLogMessage;

  void OnLogMessage(const rtc::LogLineRef& line) override {
    forward(line.severity(), std::string_view(line.filename().data(), line.filename().size()),
            std::string_view(line.message().data(), line.message().size()));
  }
  void OnLogMessage(const std::string& message) override { forward(rtc::LS_INFO, {}, message); }
};

}  // namespace

void install_log_bridge() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::LogTimestamps(false);
    rtc::LogMessage::LogThreads(false);
    const auto severity = minimum_severity();
    // Lives as long as the process: the stack may log until its last thread ends.
    if (severity == rtc::LS_NONE) return;
    rtc::LogMessage::AddLogToStream(new Bridge, severity);
    rtc::LogMessageForTesting::format_only_what_sinks_take();
  });
}

}  // namespace tessaly::rtc_adapter::native
