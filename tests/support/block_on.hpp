#pragma once
// Runs an awaitable on a strand of an executor, as every task and connection
// runs, and blocks the calling thread until it ends, handing back its result
// or rethrowing what escaped it.

#include "runtime/executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace tessaly::testing {

template <class T>
T block_on(runtime::Executor executor, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(boost::asio::make_strand(std::move(executor)), std::move(work), boost::asio::use_future)
      .get();
}

}  // namespace tessaly::testing
