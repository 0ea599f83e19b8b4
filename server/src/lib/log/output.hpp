#pragma once
// Installing the process-wide log output.

#include "log/filter.hpp"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string_view>

namespace tessaly::log {

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "TESSALY_LOG";

struct OutputSettings {
  Filter filter;
  bool colours;
  // Receives each finished line, line feed included.
  std::function<void(std::string_view line)> sink;
};

// Reads NO_COLOR and the filter variable; the lines go to standard output.
OutputSettings settings_from_environment();

// Installs the process-wide output once; false when one is already installed.
bool install(OutputSettings settings);

// Replaces the current output unconditionally (tests capture lines this way).
void replace(OutputSettings settings);

// The most of a message that one line shows. Call sites cut each field of
// outside text far shorter; this holds for a text that reaches a line uncut,
// such as an error of the stack's that repeats what a client sent.
inline constexpr std::size_t kMessageLimit = 4096;

// The form of one line, without colour codes when `colours` is false; the
// message appears as outside text (see outside_text.hpp), at most
// kMessageLimit bytes of it.
std::string format_line(Target target, Level level, std::string_view message, bool colours);

}  // namespace tessaly::log
