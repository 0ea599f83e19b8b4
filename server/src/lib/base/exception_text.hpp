#pragma once
// The text of a caught exception, for the log line or message that reports it.

#include <exception>
#include <optional>
#include <string>

namespace tessaly {

// What a std::exception says; nothing for anything else that was thrown.
std::optional<std::string> exception_text(const std::exception_ptr& failure);

}  // namespace tessaly
