#pragma once
// Access to the value behind an async lock for as long as the guard lives.
// Move-only; destroying it releases the lock, from any thread.

#include "runtime/lock_core.hpp"

#include <utility>

namespace tessaly::runtime {

template <class T>
class SharedGuard {
 public:
  SharedGuard(detail::LockHold hold, const T& value) : hold_(std::move(hold)), value_(&value) {}

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  detail::LockHold hold_;
  const T* value_;
};

template <class T>
class ExclusiveGuard {
 public:
  ExclusiveGuard(detail::LockHold hold, T& value) : hold_(std::move(hold)), value_(&value) {}

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  detail::LockHold hold_;
  T* value_;
};

}  // namespace tessaly::runtime
