#pragma once
// A channel that carries at most one value from one sender to one receiver,
// across threads. Dropping the sender unsent closes it.
//
// Sending and dropping either end: any thread. Receiving: a coroutine on a
// strand, one wait at a time; the wait always resumes by a post to that
// strand, and a cancellation of it must be emitted there.

#include "runtime/executor.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaly::runtime {

// The value of a channel that only signals.
struct Unit {};

namespace detail {

template <class T>
class OneshotState {
 public:
  using Signature = void(boost::system::error_code, std::optional<T>);

  // Stores or hands over the value; nullopt closes the channel. False when
  // the receiver is gone, in which case the value is dropped here, unlocked.
  bool deliver(std::optional<T> value) {
    std::unique_lock lock(mutex_);
    sender_done_ = true;
    if (!receiver_alive_) return false;
    if (!waiter_) {
      value_ = std::move(value);
      return true;
    }
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    finish(std::move(waiter), {}, std::move(value));
    return true;
  }

  void drop_receiver() {
    std::optional<T> unread;
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    unread.swap(value_);
  }  // `unread` goes after the unlock: its destructor may take other locks

  template <class Handler>
  static void wait(const std::shared_ptr<OneshotState>& self, Handler handler) {
    Executor executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
    Waiter waiter{std::move(handler), std::move(executor)};
    // The type-erased handler hangs its own cancellation state on the
    // caller's slot, so ours goes on the slot that state offers.
    auto slot = waiter.handler.get_cancellation_slot();
    std::unique_lock lock(self->mutex_);
    assert(!self->waiter_ && "one wait at a time");
    if (self->value_ || self->sender_done_) {
      std::optional<T> value;
      value.swap(self->value_);
      lock.unlock();
      finish(std::move(waiter), {}, std::move(value));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([self](boost::asio::cancellation_type type) {
        if ((type & boost::asio::cancellation_type::all) != boost::asio::cancellation_type::none) self->cancel_wait();
      });
    }
    self->waiter_.emplace(std::move(waiter));
  }

 private:
  struct Waiter {
    boost::asio::any_completion_handler<Signature> handler;
    Executor executor;  // tracks work, so the runtime does not run dry while we wait
  };

  void cancel_wait() {
    std::unique_lock lock(mutex_);
    if (!waiter_) return;  // completed already; its completion is on its way
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    finish(std::move(waiter), boost::asio::error::operation_aborted, std::nullopt);
  }

  // Always posted: the waiter must never resume inside a caller that may hold
  // a lock, nor inside the cancellation emit that is still on the stack.
  static void finish(Waiter waiter, boost::system::error_code error, std::optional<T> value) {
    auto executor = std::move(waiter.executor);
    boost::asio::post(executor, [handler = std::move(waiter.handler), error, value = std::move(value)]() mutable {
      handler.get_cancellation_slot().clear();
      std::move(handler)(error, std::move(value));
    });
  }

  std::mutex mutex_;
  std::optional<T> value_;
  std::optional<Waiter> waiter_;
  bool sender_done_ = false;
  bool receiver_alive_ = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) && {
    assert(state_ && "sender already used");
    return std::exchange(state_, nullptr)->deliver(std::move(value));
  }

 private:
  void close() {
    if (state_) std::exchange(state_, nullptr)->deliver(std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or nullopt once the sender is gone without sending. Throws
  // operation_aborted when the wait is cancelled; the channel stays usable.
  boost::asio::awaitable<std::optional<T>> receive() {
    using State = detail::OneshotState<T>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, typename State::Signature>(
        [](auto handler, std::shared_ptr<State> state) { State::wait(state, std::move(handler)); },
        boost::asio::use_awaitable, state_);
  }

 private:
  void drop() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tessaly::runtime
