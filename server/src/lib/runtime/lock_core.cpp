/*
 * Implements the FIFO shared/exclusive lock. acquire either takes the lock at once or queues a
 * waiter that holds a oneshot sender. release and withdraw then grant waiters from the front of
 * the queue while they fit. Counters and the queue change only under mutex_, and grants are sent
 * only after it is dropped. A LockHold returns its holding through release when destroyed or
 * overwritten; a moved-from hold has a null core and does nothing.
 */
#include "runtime/lock_core.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

namespace tessaly::runtime::detail {

LockHold::LockHold(LockHold&& other) noexcept : core_(std::exchange(other.core_, nullptr)), mode_(other.mode_) {}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

LockHold::~LockHold() { release(); }

void LockHold::release() {
  if (core_) std::exchange(core_, nullptr)->release(mode_);
}

boost::asio::awaitable<LockHold> LockCore::acquire(LockMode mode) {
  auto [grant, granted] = oneshot<LockHold>();
  std::uint64_t id = 0;
  bool immediate = false;
  {
    std::lock_guard lock(mutex_);
    // The queue must also be empty before the lock is taken at once. Otherwise a new reader could
    // pass a writer that is already waiting.
    if (queue_.empty() && available_for(mode)) {
      take(mode);
      immediate = true;
    } else {
      // The id lets a cancelled waiter find and remove exactly its own queue entry.
      id = next_id_++;
      queue_.push_back(Waiter{mode, id, std::move(grant)});
    }
  }
  if (immediate) co_return LockHold(*this, mode);

  std::exception_ptr cancelled;
  try {
    auto hold = co_await granted.receive();
    assert(hold && "a queued waiter's grant is never dropped unsent");
    co_return std::move(*hold);
  } catch (...) {
    cancelled = std::current_exception();
  }
  // withdraw runs outside the catch block, with the exception kept in `cancelled`, so it can be
  // rethrown afterwards.
  withdraw(id);
  // A grant sent after the cancellation sits in `granted` and is released
  // when this frame drops it.
  std::rethrow_exception(cancelled);
}

bool LockCore::available_for(LockMode mode) const {
  return mode == LockMode::shared ? !writer_ : !writer_ && readers_ == 0;
}

void LockCore::take(LockMode mode) {
  if (mode == LockMode::shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

std::vector<LockCore::Grant> LockCore::take_grantable() {
  std::vector<Grant> grants;
  // Granting stops at the first waiter that does not fit. For example, a queue of [reader, reader,
  // writer, reader] behind a departing writer grants both leading readers and stops at the writer.
  while (!queue_.empty() && available_for(queue_.front().mode)) {
    auto& front = queue_.front();
    take(front.mode);
    grants.push_back(Grant{front.mode, std::move(front.grant)});
    queue_.pop_front();
  }
  return grants;
}

// Outside the mutex: a grant whose receiver is already gone comes straight
// back through release().
void LockCore::hand_out(std::vector<Grant> grants) {
  for (auto& grant : grants) std::move(grant.grant).send(LockHold(*this, grant.mode));
}

void LockCore::release(LockMode mode) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    if (mode == LockMode::shared) {
      --readers_;
    } else {
      writer_ = false;
    }
    grants = take_grantable();
  }
  hand_out(std::move(grants));
}

void LockCore::withdraw(std::uint64_t id) {
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == queue_.end()) return;  // already granted
    queue_.erase(it);
    // A withdrawn writer may have been all that held back the readers behind it.
    grants = take_grantable();
  }
  hand_out(std::move(grants));
}

}  // namespace tessaly::runtime::detail
