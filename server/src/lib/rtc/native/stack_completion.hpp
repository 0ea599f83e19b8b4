#pragma once
// Awaiting an operation that finishes on one of the stack's threads: the
// result travels back to the awaiting coroutine's executor, and a cancelled
// wait ends at once with a fixed value while the stack's late result is dropped.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaly::rtc_adapter::native {

template <class T>
class StackCompletion {
 public:
  // Delivers the result; only the first of several deliveries counts. Any thread.
  void operator()(T value) const { state_->deliver(std::move(value)); }

  template <class Handler>
  static StackCompletion attach(Handler handler, T cancelled_value) {
    auto state = std::make_shared<State>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    // Keeps the awaiting executor running until the result is back.
    state->executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
    state->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), cancelled_value](boost::asio::cancellation_type) {
        if (auto s = weak.lock()) s->deliver(cancelled_value);
      });
    }
    return StackCompletion(std::move(state));
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<boost::asio::any_completion_handler<void(T)>> handler;
    boost::asio::any_io_executor executor;

    void deliver(T value) {
      std::unique_lock lock(mutex);
      if (!handler) return;
      auto h = std::move(*handler);
      handler.reset();
      auto ex = std::move(executor);
      lock.unlock();
      boost::asio::post(ex, [h = std::move(h), value = std::move(value)]() mutable { std::move(h)(std::move(value)); });
    }
  };

  explicit StackCompletion(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Runs `start(completion)` at once and waits for the completion's value.
template <class T, class Start>
boost::asio::awaitable<T> await_stack(Start start, T cancelled_value) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start), cancelled_value](auto handler) mutable {
        start(StackCompletion<T>::attach(std::move(handler), std::move(cancelled_value)));
      },
      boost::asio::use_awaitable);
}

}  // namespace tessaly::rtc_adapter::native
