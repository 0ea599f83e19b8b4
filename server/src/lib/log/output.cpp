#include "log/output.hpp"

#include "utf8.hpp"

#include <fmt/chrono.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace tessaly::log {
namespace {

// Outputs are never freed: a line being written on another thread may still
// use the one that was just replaced, and there are only ever one or two.
std::atomic<const OutputSettings*> current{nullptr};
std::once_flag installed;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void write_stdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string format_line(Target target, Level level, std::string_view message, bool colours) {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (colours) {
    return fmt::format("\x1b[2m{:%Y-%m-%dT%H:%M:%S}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", now,
                       level_colour(level), level_name(level), target.name, message);
  }
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}: {}\n", now, level_name(level), target.name, message);
}

OutputSettings settings_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
  return OutputSettings{filter_from_variable(std::getenv(kFilterVariable)), colours, write_stdout};
}

bool install(OutputSettings settings) {
  bool done = false;
  std::call_once(installed, [&] {
    current.store(new OutputSettings(std::move(settings)));
    done = true;
  });
  return done;
}

void replace(OutputSettings settings) { current.store(new OutputSettings(std::move(settings))); }

bool enabled(Target target, Level level) {
  const auto* out = current.load(std::memory_order_acquire);
  return out != nullptr && out->filter.allows(target.name, level);
}

void write(Target target, Level level, std::string_view message) {
  const auto* out = current.load(std::memory_order_acquire);
  if (out == nullptr) return;
  out->sink(format_line(target, level, message, out->colours));
}

}  // namespace tessaly::log
