/*
 * Checks await_stack, which suspends a coroutine until the StackCompletion handed to its starter
 * lambda is called, even from a thread outside the io_context. The first test delivers twice from
 * another thread and expects only the first value, with the coroutine resumed on the thread
 * running io.run(). The second test races the wait against an already expired timer through the ||
 * operator. It expects the wait to end with no value, and a later call of the kept completion to
 * queue no work.
 */
#include "rtc/native/stack_completion.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <string>
#include <thread>

namespace tessaly::rtc_adapter::native {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(StackCompletion, ResumesOnTheAwaitingExecutorWithTheValueFromAnotherThread) {
  asio::io_context io;
  std::jthread stack_thread;
  std::optional<std::string> result;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await await_stack<std::string>(
            [&](StackCompletion<std::string> done) {
              // Declared outside the lambda so the thread outlives it; the jthread joins when the
              // test function ends, after io.run().
              stack_thread = std::jthread([done] {
                done("answer");
                done("a second delivery is ignored");
              });
            },
            "cancelled");
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  // Nothing but the pending result keeps the context busy.
  io.run();

  EXPECT_EQ(result, "answer");
  // The value is delivered on stack_thread, yet the coroutine must resume here, on the thread that
  // ran io.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(StackCompletion, ACancelledWaitEndsAtOnceAndTheLateResultIsDropped) {
  asio::io_context io;
  std::optional<StackCompletion<std::string>> pending;
  std::optional<std::string> result;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // An expiry of time_point::min() makes the timer's wait complete at once, so it wins the
        // || and the await_stack branch is cancelled.
        asio::steady_timer expired(io, asio::steady_timer::time_point::min());
        auto first = co_await (
            await_stack<std::string>([&](StackCompletion<std::string> done) { pending = done; }, "cancelled") ||
            expired.async_wait(asio::use_awaitable));
        if (first.index() == 0) result = std::get<0>(first);
        finished = true;
      },
      asio::detached);
  // Bounded: a wait that ignored the cancellation would hold the context forever.
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(result, std::nullopt);

  (*pending)("too late");
  io.restart();
  // restart() clears the stopped state left by run_for, and run() returns how many handlers it
  // ran, so 0 shows that the late call queued nothing.
  EXPECT_EQ(io.run(), 0u);
}

}  // namespace
}  // namespace tessaly::rtc_adapter::native
