#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "block_on.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tessaly::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::block_on;

asio::awaitable<int> return_value(int value) { co_return value; }

asio::awaitable<void> do_nothing() { co_return; }

asio::awaitable<void> throw_error(std::string text) {
  co_await asio::this_coro::executor;
  throw std::runtime_error(text);
}

// Waits an hour on a timer, then marks that the wait was not cut short.
asio::awaitable<void> wait_an_hour(std::atomic<bool>* woke_normally) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  *woke_normally = true;
}

// Tells the test it is waiting, then waits on `release` for its result.
asio::awaitable<int> wait_for_release(OneshotSender<Unit> waiting, OneshotReceiver<int> release) {
  std::move(waiting).send(Unit{});
  auto value = co_await release.receive();
  co_return value.value_or(-1);
}

class Task : public ::testing::Test {
 protected:
  Runtime runtime_{4};
};

TEST_F(Task, JoinDeliversTheResultOfATaskThatRanToItsEnd) {
  auto value_task = spawn(runtime_.executor(), return_value(42));
  EXPECT_EQ(block_on(runtime_.executor(), value_task.join()), std::optional<int>(42));

  auto void_task = spawn(runtime_.executor(), do_nothing());
  EXPECT_TRUE(block_on(runtime_.executor(), void_task.join()));
}

TEST_F(Task, AbortCancelsTheTaskAtTheWaitWhereItStands) {
  std::atomic<bool> woke_normally = false;
  auto task = spawn(runtime_.executor(), wait_an_hour(&woke_normally));
  // From the test thread, possibly before the task has even started.
  task.abort();
  EXPECT_FALSE(block_on(runtime_.executor(), task.join()));
  EXPECT_FALSE(woke_normally);
}

TEST_F(Task, AbortOfAValueTaskWaitingOnAChannelYieldsNoValue) {
  auto [waiting_tx, waiting_rx] = oneshot<Unit>();
  auto [release_tx, release_rx] = oneshot<int>();
  auto task = spawn(runtime_.executor(), wait_for_release(std::move(waiting_tx), std::move(release_rx)));
  ASSERT_TRUE(block_on(runtime_.executor(), waiting_rx.receive()).has_value());
  task.abort();
  EXPECT_EQ(block_on(runtime_.executor(), task.join()), std::nullopt);
  // The aborted wait let go of its receiver.
  EXPECT_FALSE(std::move(release_tx).send(1));
}

TEST_F(Task, AbortAfterTheEndChangesNothing) {
  auto task = spawn(runtime_.executor(), return_value(7));
  EXPECT_EQ(block_on(runtime_.executor(), task.join()), std::optional<int>(7));
  task.abort();
  task.abort();
}

TEST_F(Task, DroppingTheHandleDetachesWithoutAborting) {
  auto [waiting_tx, waiting_rx] = oneshot<Unit>();
  auto [release_tx, release_rx] = oneshot<int>();
  auto [result_tx, result_rx] = oneshot<int>();
  auto relay = [](OneshotSender<Unit> waiting, OneshotReceiver<int> release,
                  OneshotSender<int> result) -> asio::awaitable<void> {
    std::move(result).send(co_await wait_for_release(std::move(waiting), std::move(release)));
  };
  spawn(runtime_.executor(), relay(std::move(waiting_tx), std::move(release_rx), std::move(result_tx)));
  ASSERT_TRUE(block_on(runtime_.executor(), waiting_rx.receive()).has_value());
  EXPECT_TRUE(std::move(release_tx).send(5));
  EXPECT_EQ(block_on(runtime_.executor(), result_rx.receive()), std::optional<int>(5));
}

TEST_F(Task, AnExceptionEscapingATaskIsRethrownFromJoin) {
  auto task = spawn(runtime_.executor(), throw_error("boom"));
  EXPECT_THAT([&] { block_on(runtime_.executor(), task.join()); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("boom")));
}

TEST_F(Task, ATaskSpawnedFromATaskGetsAStrandOfItsOwn) {
  // Were the child's strand nested in the parent's, the child would run
  // inside the parent's strand and the two could never run at once.
  auto parent = []() -> asio::awaitable<bool> {
    const Executor parent_executor = co_await asio::this_coro::executor;
    auto child = [](Executor parent) -> asio::awaitable<bool> {
      // Past its first step, which may run inline inside the spawner.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return parent.target<asio::strand<Executor>>()->running_in_this_thread();
    };
    co_return *co_await spawn(parent_executor, child(parent_executor)).join();
  };
  EXPECT_EQ(block_on(runtime_.executor(), spawn(runtime_.executor(), parent()).join()), std::optional<bool>(false));
}

// One thread that runs until the last task ended, so the log is complete
// when run() returns.
TEST(DetachedTask, OnlyAnEscapingExceptionIsLoggedAtError) {
  testing::LogCapture capture;
  asio::io_context context;
  std::atomic<bool> woke_normally = false;

  spawn_detached(context.get_executor(), throw_error("broken pipe"));
  spawn_detached(context.get_executor(), do_nothing());
  spawn(context.get_executor(), wait_an_hour(&woke_normally)).abort();
  context.run();

  EXPECT_THAT(capture.messages(), ::testing::ElementsAre("ERROR Task failed: broken pipe"));
  EXPECT_FALSE(woke_normally);
}

}  // namespace
}  // namespace tessaly::runtime
