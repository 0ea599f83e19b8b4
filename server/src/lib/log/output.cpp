#include "log/output.hpp"

#include "base/utf8.hpp"
#include "log/outside_text.hpp"

#include <fmt/chrono.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaly::log {
namespace {

// Outputs are never freed: a line being written on another thread may still
// use the one that was just replaced, and the stack's threads, which live as
// long as the process, may write while static destructors run at exit. There
// are only ever a few.
std::atomic<const OutputSettings*> current{nullptr};
std::once_flag installed;
std::mutex outputs_mutex;
auto* const outputs = new std::vector<std::unique_ptr<const OutputSettings>>;

void make_current(OutputSettings settings) {
  std::lock_guard lock(outputs_mutex);
  outputs->push_back(std::make_unique<const OutputSettings>(std::move(settings)));
  current.store(outputs->back().get(), std::memory_order_release);
}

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

// UTC with microseconds. fmt's time_point formatting uses the local zone and
// drops the fraction, so the parts are formatted separately.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), micros);
}

}  // namespace

std::string format_line(Target target, Level level, std::string_view raw_message, bool colours) {
  // Whatever a message carries, the line stays one line of bounded length
  // and no byte of it drives the terminal that shows it.
  const auto message = outside_text(raw_message, kMessageLimit);
  if (colours) {
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", timestamp(), level_colour(level),
                       level_name(level), target.name, message);
  }
  return fmt::format("{} {} {}: {}\n", timestamp(), level_name(level), target.name, message);
}

OutputSettings settings_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
  return OutputSettings{filter_from_variable(std::getenv(kFilterVariable)), colours, write_stdout};
}

bool install(OutputSettings settings) {
  bool done = false;
  std::call_once(installed, [&] {
    make_current(std::move(settings));
    done = true;
  });
  return done;
}

void replace(OutputSettings settings) { make_current(std::move(settings)); }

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
