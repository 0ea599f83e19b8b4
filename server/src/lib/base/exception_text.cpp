/*
 * Rethrows the stored exception to read its message; anything not derived from std::exception
 * gives nothing.
 */
#include "base/exception_text.hpp"

namespace tessaly {

std::optional<std::string> exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tessaly
