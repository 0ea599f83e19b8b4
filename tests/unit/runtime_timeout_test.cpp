/*
 * Tests with_timeout on a two-thread Runtime, running each awaitable to its end with block_on. A
 * result that arrives within the limit is handed back. A wait that outlasts the limit is cancelled
 * at that wait, so the code after it never runs. An exception from the operation reaches the
 * caller unchanged, and aborting a spawned task that holds with_timeout cancels the operation
 * inside it too.
 */
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include "block_on.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace tessaly::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::block_on;

// Waits on a timer, then marks that the wait ran its full course.
asio::awaitable<void> sleep_then_mark(std::chrono::steady_clock::duration length, std::atomic<bool>* completed) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
  *completed = true;
}

// A unique_ptr result shows that the value form hands back a move-only type; the test dereferences
// twice, once for the optional and once for the pointer.
asio::awaitable<std::unique_ptr<int>> make_value(int value) { co_return std::make_unique<int>(value); }

asio::awaitable<int> fail() {
  co_await asio::this_coro::executor;
  throw std::runtime_error("inner failure");
}

class Timeout : public ::testing::Test {
 protected:
  Runtime runtime_{2};
};

TEST_F(Timeout, AnOperationThatEndsInTimeGivesItsResult) {
  auto value = block_on(runtime_.executor(), with_timeout(1h, make_value(11)));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 11);

  std::atomic<bool> completed = false;
  EXPECT_TRUE(block_on(runtime_.executor(), with_timeout(1h, sleep_then_mark(1ms, &completed))));
  EXPECT_TRUE(completed);
}

TEST_F(Timeout, WhenTheLimitStrikesTheOperationIsCancelledAtItsWait) {
  std::atomic<bool> completed = false;
  // The 1ms limit strikes long before the hour-long timer ends, so the void form reports false and
  // the flag stays unset.
  EXPECT_FALSE(block_on(runtime_.executor(), with_timeout(1ms, sleep_then_mark(1h, &completed))));
  EXPECT_FALSE(completed);
}

TEST_F(Timeout, AnExceptionOfTheOperationPassesThrough) {
  EXPECT_THAT([&] { block_on(runtime_.executor(), with_timeout(1h, fail())); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("inner failure")));
}

TEST_F(Timeout, AbortingATaskReachesTheOperationInsideTheLimit) {
  std::atomic<bool> completed = false;
  auto task = spawn(runtime_.executor(), with_timeout(1h, sleep_then_mark(1h, &completed)));
  task.abort();
  EXPECT_EQ(block_on(runtime_.executor(), task.join()), std::nullopt);
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace tessaly::runtime
