#pragma once
// Collects the log lines written while it lives, without colours, at every level.

#include "log/output.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tessaly::testing {

class LogCapture {
 public:
  LogCapture() {
    log::replace(log::OutputSettings{*log::parse_filter("trace"), false, [this](std::string_view line) {
                                       std::lock_guard lock(mutex_);
                                       lines_.emplace_back(line);
                                     }});
  }
  ~LogCapture() {
    log::replace(log::OutputSettings{*log::parse_filter("off"), false, [](std::string_view) {}});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message part of each line, "LEVEL target: message" reduced to
  // "LEVEL message", in the order written.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      const auto level_start = line.find(' ') + 1;
      const auto target_end = line.find(": ", level_start);
      auto level = line.substr(level_start, line.find(' ', level_start + 1) - level_start);
      if (level.starts_with(' ')) level.erase(0, 1);
      auto rest = line.substr(target_end + 2);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      out.push_back(level + " " + rest);
    }
    return out;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessaly::testing
