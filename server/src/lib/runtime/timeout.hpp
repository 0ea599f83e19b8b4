#pragma once
// Time limits on awaitable operations. When the limit strikes first, the
// operation is cancelled at the wait where it stands and abandoned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Not awaitable_operators' ||: it waits for the first *success*, so a failing
// operation would sit out the whole limit.
template <class T>
boost::asio::awaitable<std::optional<T>> race_against_limit(std::chrono::steady_clock::duration limit,
                                                            boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, into_optional(std::move(operation)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A timer that ended with an error was cancelled from outside: that
  // cancellation, not the limit, is what ended the operation.
  const bool limit_struck = order[0] == 1 && !timer_error;
  if (failure && !limit_struck) std::rethrow_exception(failure);
  co_return std::move(value);
}

}  // namespace detail

// The operation's value, or nullopt when the limit struck first. An
// operation that fails rethrows; one that still finishes after the limit
// struck keeps its value, so nothing it took is lost.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                                      boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  // Emitting a cancellation is not thread-safe, so the race runs on a strand
  // of its own, whichever executor the caller is on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_against_limit(limit, std::move(operation)),
                                    asio::use_awaitable);
}

// True when the operation ran to its end, false when the limit struck first.
inline boost::asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit,
                                                 boost::asio::awaitable<void> operation) {
  co_return (co_await with_timeout(limit, detail::ran_to_end(std::move(operation)))).has_value();
}

}  // namespace tessaly::runtime
