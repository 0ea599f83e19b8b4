#pragma once
// Tasks on the runtime: each runs on a strand of its own, can be aborted from
// any thread and joined by one awaiter. Dropping the handle detaches the task.
// Spawning: any thread. Aborting: any thread; the abort is posted to the
// task's strand and the cancellation emitted there. Joining: a coroutine.

#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaly::runtime {

namespace detail {

// Shared by the task and its handle. Apart from `strand`, touched only on
// the strand, which is what makes emitting the signal safe.
struct TaskControl {
  explicit TaskControl(Executor strand) : strand(std::move(strand)) {}

  Executor strand;
  boost::asio::cancellation_signal signal;
  bool abort_requested = false;
  bool finished = false;
};

struct Aborted {};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Index 0: the value; 1: aborted; 2: the exception that escaped.
template <class T>
using TaskOutcome = std::variant<TaskValue<T>, Aborted, std::exception_ptr>;

// True for the operation_aborted error with which a cancelled wait ends.
bool is_cancellation(const std::exception_ptr& failure);
void log_unjoined_failure(const std::exception_ptr& failure);

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, OneshotSender<TaskOutcome<T>> done,
                                      std::shared_ptr<TaskControl> control) {
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace(std::in_place_index<0>);
    } else {
      outcome.emplace(std::in_place_index<0>, co_await std::move(task));
    }
  } catch (...) {
    auto failure = std::current_exception();
    if (control->abort_requested && is_cancellation(failure)) {
      outcome.emplace(std::in_place_index<1>);
    } else {
      outcome.emplace(std::in_place_index<2>, std::move(failure));
    }
  }
  control->finished = true;
  const auto failure = outcome->index() == 2 ? std::get<2>(*outcome) : nullptr;
  if (!std::move(done).send(std::move(*outcome)) && failure) log_unjoined_failure(failure);
}

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  // For a value task: the value, or nullopt when it was aborted. For a void
  // task: true when it ran to its end. Rethrows what escaped the task.
  using JoinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  JoinHandle(std::shared_ptr<detail::TaskControl> control, OneshotReceiver<detail::TaskOutcome<T>> outcome)
      : control_(std::move(control)), outcome_(std::move(outcome)) {}

  boost::asio::awaitable<JoinResult> join() {
    auto outcome = co_await outcome_.receive();
    // No outcome at all: the task was destroyed unfinished with its runtime.
    if (!outcome || outcome->index() == 1) co_return JoinResult{};
    if (outcome->index() == 2) std::rethrow_exception(std::get<2>(*outcome));
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      co_return JoinResult(std::move(std::get<0>(*outcome)));
    }
  }

  // Cancels the task at its next cancellable wait; a no-op once it ended.
  void abort() const {
    boost::asio::post(control_->strand, [control = control_] {
      if (control->finished) return;
      control->abort_requested = true;
      control->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

 private:
  std::shared_ptr<detail::TaskControl> control_;
  OneshotReceiver<detail::TaskOutcome<T>> outcome_;
};

template <class T>
JoinHandle<T> spawn(Executor executor, boost::asio::awaitable<T> task) {
  auto control = std::make_shared<detail::TaskControl>(boost::asio::make_strand(without_strand(executor)));
  auto [done, outcome] = oneshot<detail::TaskOutcome<T>>();
  // The completion handler keeps the signal alive until the coroutine has
  // fully unwound: its last steps still touch the slot.
  boost::asio::co_spawn(control->strand, detail::run_task(std::move(task), std::move(done), control),
                        boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(control), std::move(outcome));
}

// An exception escaping a detached task is logged at ERROR and swallowed.
inline void spawn_detached(Executor executor, boost::asio::awaitable<void> task) {
  spawn(std::move(executor), std::move(task));
}

}  // namespace tessaly::runtime
