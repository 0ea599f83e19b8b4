#pragma once
// An asynchronous reader/writer lock around a value: readers share it,
// a writer has it alone.

#include "runtime/lock_core.hpp"
#include "runtime/lock_guards.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace tessaly::runtime {

template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = SharedGuard<T>;
  using WriteGuard = ExclusiveGuard<T>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadGuard> read() {
    co_return ReadGuard(co_await core_.acquire(detail::LockMode::shared), value_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    co_return WriteGuard(co_await core_.acquire(detail::LockMode::exclusive), value_);
  }

 private:
  detail::LockCore core_;
  T value_;
};

}  // namespace tessaly::runtime
