#pragma once
// An asynchronous mutex around a value: one holder at a time.

#include "runtime/lock_core.hpp"
#include "runtime/lock_guards.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace tessaly::runtime {

template <class T>
class AsyncMutex {
 public:
  using Guard = ExclusiveGuard<T>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await core_.acquire(detail::LockMode::exclusive), value_); }

 private:
  detail::LockCore core_;
  T value_;
};

}  // namespace tessaly::runtime
