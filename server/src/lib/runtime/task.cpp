#include "runtime/task.hpp"

#include "base/exception_text.hpp"
#include "log/log.hpp"
#include "log/outside_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tessaly::runtime::detail {

// Rethrows the stored exception only to inspect its type. Only a system_error whose code is
// operation_aborted counts as a cancellation.
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    // Any other exception type counts as a real failure, including one not derived from
    // std::exception.
    return false;
  }
}

void log_unjoined_failure(const std::exception_ptr& failure) {
  // exception_text may yield no text, in which case a generic message is logged instead.
  if (const auto text = exception_text(failure)) {
    log::error(log::server, "Task failed: {}", log::outside_text(*text));
  } else {
    log::error(log::server, "Task failed with an unknown exception");
  }
}

}  // namespace tessaly::runtime::detail
