#pragma once
// Directive filter of the log output: a comma-separated list of `level` or
// `target=level` directives, parsed strictly.

#include "log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::log {

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  std::optional<Level> max_level;     // none: "off"
};

class Filter {
 public:
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // The most specific matching directive decides: a target directive matches
  // the target itself and its `::` children. With no matching directive only
  // errors pass.
  bool allows(std::string_view target, Level level) const;

 private:
  std::vector<Directive> directives_;
};

// None when any directive is malformed. The empty text is a list of no directives.
std::optional<Filter> parse_filter(std::string_view text);

// The filter chosen at start-up from the log-filter variable's value:
// unset, not UTF-8 or malformed gives the single directive "info".
Filter filter_from_variable(const char* value);

}  // namespace tessaly::log
