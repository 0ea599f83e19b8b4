#pragma once
// Collects the log lines written while it lives, without colours, at every level.

#include "log/output.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaly::testing {

class LogCapture {
 public:
  // The sink shares the lines rather than pointing at this capture: a line
  // that one of the stack's threads began before the capture ended still
  // reaches it afterwards.
  LogCapture() {
    log::replace(log::OutputSettings{*log::parse_filter("trace"), false, [lines = lines_](std::string_view line) {
                                       std::lock_guard lock(lines->mutex);
                                       lines->written.emplace_back(line);
                                     }});
  }
  ~LogCapture() {
    log::replace(log::OutputSettings{*log::parse_filter("off"), false, [](std::string_view) {}});
    std::lock_guard lock(lines_->mutex);
    lines_->written.clear();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message part of each line, "LEVEL target: message" reduced to
  // "LEVEL message", in the order written.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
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
    std::lock_guard lock(lines_->mutex);
    return lines_->written;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> written;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace tessaly::testing
