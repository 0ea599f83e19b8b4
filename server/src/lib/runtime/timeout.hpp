#pragma once
// Time limits on awaitable operations. When the limit strikes first, the
// operation is cancelled at the wait where it stands and abandoned.

#include "runtime/executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaly::runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

inline boost::asio::awaitable<bool> ran_to_end(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace detail

// The operation's value, or nullopt when the limit struck first. An
// operation that fails rethrows; one that still finishes after the limit
// struck keeps its value, so nothing it took is lost.
//
// On a strand only (a task's or a connection's, see task.hpp): the
// operation, the timer and every cancellation that reaches them run there,
// never on a strand of their own. Boost's co_spawn, awaited with a
// cancellation slot connected, forwards a cancellation to work on another
// executor by a post that holds a bare pointer into the awaiter's slot; the
// awaiter frees that slot's handler as soon as the work completes, so a
// limit whose inner work finishes just as an outer limit strikes would read
// freed memory.
//
// Not awaitable_operators' ||: it waits for the first *success*, so a failing
// operation would sit out the whole limit.
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> with_timeout(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  assert(is_strand(executor) && "a time limit runs on its caller's strand");
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor,
                                                                      detail::into_optional(std::move(operation)),
                                                                      asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A timer that ended with an error was cancelled from outside: that
  // cancellation, not the limit, is what ended the operation.
  const bool limit_struck = order[0] == 1 && !timer_error;
  if (failure && !limit_struck) std::rethrow_exception(failure);
  co_return std::move(value);
}

// True when the operation ran to its end, false when the limit struck first.
inline boost::asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<void> operation) {
  co_return (co_await with_timeout(limit, detail::ran_to_end(std::move(operation)))).has_value();
}

}  // namespace tessaly::runtime
