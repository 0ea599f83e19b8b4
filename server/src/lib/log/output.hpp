#pragma once
// Installing the process-wide log output.

#include "log/filter.hpp"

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

// The form of one line, without colour codes when `colours` is false; the
// message's control characters appear escaped (see outside_text.hpp).
std::string format_line(Target target, Level level, std::string_view message, bool colours);

}  // namespace tessaly::log
