#include "runtime/task.hpp"

#include "exception_text.hpp"
#include "log/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace tessaly::runtime::detail {

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void log_unjoined_failure(const std::exception_ptr& failure) {
  if (const auto text = exception_text(failure)) {
    log::error(log::server, "Task failed: {}", *text);
  } else {
    log::error(log::server, "Task failed with an unknown exception");
  }
}

Executor without_strand(Executor executor) {
  while (const auto* strand = executor.target<boost::asio::strand<Executor>>()) {
    executor = strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    executor = strand->get_inner_executor();
  }
  return executor;
}

}  // namespace tessaly::runtime::detail
