#pragma once
// The waiting machinery behind the async mutex and the async rw-lock: shared
// or exclusive holdings, granted in arrival order, each waiter suspended
// without holding a thread. Acquiring: a coroutine on a strand (the wait is a
// channel's). Releasing a holding: any thread.

#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tessaly::runtime::detail {

enum class LockMode { shared, exclusive };

class LockCore;

// One holding of a LockCore, released when destroyed, on whatever thread.
class LockHold {
 public:
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&& other) noexcept;
  ~LockHold();

 private:
  friend class LockCore;
  LockHold(LockCore& core, LockMode mode) : core_(&core), mode_(mode) {}
  void release();

  LockCore* core_;
  LockMode mode_;
};

// Strict FIFO: once a writer queues, later readers queue behind it, so
// writers never starve. A waiter whose wait is cancelled leaves the queue;
// a grant that raced with that cancellation is released again.
class LockCore {
 public:
  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;

  boost::asio::awaitable<LockHold> acquire(LockMode mode);

 private:
  friend class LockHold;

  struct Waiter {
    LockMode mode;
    std::uint64_t id;
    OneshotSender<LockHold> grant;
  };
  struct Grant {
    LockMode mode;
    OneshotSender<LockHold> grant;
  };

  bool available_for(LockMode mode) const;
  void take(LockMode mode);
  std::vector<Grant> take_grantable();
  void hand_out(std::vector<Grant> grants);
  void release(LockMode mode);
  void withdraw(std::uint64_t id);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
  std::uint64_t next_id_ = 0;
};

}  // namespace tessaly::runtime::detail
