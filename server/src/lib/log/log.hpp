#pragma once
// The process-wide log output: one line per event with time stamp, level,
// target and message, filtered by directives read once at start-up.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tessaly::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Target {
  std::string_view name;
};

// Every event of the test-server library.
inline constexpr Target server{"webrtc_udp_test_server"};
// Every event of the desktop host's server module.
inline constexpr Target host_server{"tessaly_server_lib::server"};

bool enabled(Target target, Level level);
void write(Target target, Level level, std::string_view message);

template <class... Args>
void emit(Target target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;
  write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(Target t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Trace, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(Target t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Debug, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(Target t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Info, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(Target t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Warn, f, std::forward<Args>(a)...);
}
template <class... Args>
void error(Target t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Error, f, std::forward<Args>(a)...);
}

}  // namespace tessaly::log
