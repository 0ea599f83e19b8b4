#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tessaly::runtime {

using Executor = boost::asio::any_io_executor;

}  // namespace tessaly::runtime
