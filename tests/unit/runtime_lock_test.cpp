/*
 * Tests AsyncRwLock and AsyncMutex under the runtime. Readers share the lock and keep writers out,
 * and a writer excludes everyone. A waiter cut by with_timeout leaves the queue without keeping a
 * grant, and a queued writer goes before readers that came after it. Holders on several threads
 * never overlap or lose an update. Oneshot channels tell the test thread when a task holds a guard
 * and tell the task when to let go, and block_on drives each awaitable from the test thread.
 */
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include "block_on.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace tessaly::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::block_on;

// Long enough for a grant that was due to arrive; a lock that is rightly
// held never grants, however long the wait.
constexpr auto refused = 20ms;

using Lock = AsyncRwLock<int>;

// Reposts the coroutine to its own executor, suspending it once so other tasks run while it holds
// a guard; this widens the window in which an overlap would show.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// True when the guard arrives within `refused`; the guard is dropped as this coroutine returns, so
// a successful probe never keeps the lock.
template <class Guard>
asio::awaitable<bool> try_within(asio::awaitable<Guard> acquisition) {
  auto guard = co_await with_timeout(refused, std::move(acquisition));
  co_return guard.has_value();
}

// Holds a read guard until told to let go, saying when it has it.
asio::awaitable<void> hold_read(Lock* lock, OneshotSender<Unit> holding, OneshotReceiver<Unit> let_go) {
  auto guard = co_await lock->read();
  std::move(holding).send(Unit{});
  // The guard stays held until a value arrives or the sender is dropped, either of which ends this
  // wait.
  co_await let_go.receive();
}

class RwLock : public ::testing::Test {
 protected:
  Runtime runtime_{4};
  Lock lock_{0};
};

TEST_F(RwLock, ManyReadersHoldTheLockAtOnceAndKeepAWriterOut) {
  constexpr int readers = 6;
  std::vector<OneshotSender<Unit>> let_go;
  std::vector<OneshotReceiver<Unit>> holding;
  std::vector<JoinHandle<>> tasks;
  for (int i = 0; i < readers; ++i) {
    auto [holding_tx, holding_rx] = oneshot<Unit>();
    auto [let_go_tx, let_go_rx] = oneshot<Unit>();
    tasks.push_back(spawn(runtime_.executor(), hold_read(&lock_, std::move(holding_tx), std::move(let_go_rx))));
    holding.push_back(std::move(holding_rx));
    let_go.push_back(std::move(let_go_tx));
  }
  // Every reader reports holding while none has let go.
  for (auto& rx : holding) ASSERT_TRUE(block_on(runtime_.executor(), rx.receive()).has_value());
  EXPECT_FALSE(block_on(runtime_.executor(), try_within(lock_.write())));

  for (auto& tx : let_go) std::move(tx).send(Unit{});
  // join() is truthy only for a task that ran to its end, unlike an aborted one.
  for (auto& task : tasks) EXPECT_TRUE(block_on(runtime_.executor(), task.join()));
  EXPECT_TRUE(block_on(runtime_.executor(), try_within(lock_.write())));
}

TEST_F(RwLock, AWriterExcludesReadersAndWriters) {
  auto body = [](Lock* lock) -> asio::awaitable<void> {
    {
      auto writer = co_await lock->write();
      *writer = 5;
      // Both probes come from the coroutine that holds the writer guard, so only the time limit
      // can end them, and neither may get in.
      EXPECT_FALSE(co_await try_within(lock->read()));
      EXPECT_FALSE(co_await try_within(lock->write()));
    }
    auto reader = co_await lock->read();
    EXPECT_EQ(*reader, 5);
  };
  block_on(runtime_.executor(), body(&lock_));
}

TEST_F(RwLock, AWriterCancelledInTheQueueLeavesItAndNeverGetsTheLock) {
  auto body = [](Lock* lock) -> asio::awaitable<void> {
    auto first_reader = co_await lock->read();
    // The writer queues behind first_reader and is cut after 20 ms while still queued.
    EXPECT_FALSE(co_await try_within(lock->write()));
    // Still queued, the writer would hold this reader back.
    EXPECT_TRUE(co_await try_within(lock->read()));
  };
  block_on(runtime_.executor(), body(&lock_));
  // Nobody holds it now: the cancelled writer did not keep a grant.
  EXPECT_TRUE(block_on(runtime_.executor(), try_within(lock_.write())));
}

// One thread, so the order of arrival is exact.
TEST(RwLockOrder, AQueuedWriterGoesBeforeReadersThatCameAfterIt) {
  asio::io_context context;
  Lock lock{0};
  std::vector<std::string> granted;
  auto [let_go_tx, let_go_rx] = oneshot<Unit>();
  auto [holding_tx, holding_rx] = oneshot<Unit>();
  auto writer = [](Lock* lock, std::vector<std::string>* granted) -> asio::awaitable<void> {
    auto guard = co_await lock->write();
    granted->push_back("writer");
  };
  auto reader = [](Lock* lock, std::vector<std::string>* granted) -> asio::awaitable<void> {
    auto guard = co_await lock->read();
    granted->push_back("reader");
  };
  // hold_read takes its read guard first, then the writer queues, then the reader arrives. The
  // let-go is posted after the three spawns, so it runs only once each has reached its wait. A
  // reader let in beside hold_read would push "reader" before "writer".
  asio::co_spawn(context, hold_read(&lock, std::move(holding_tx), std::move(let_go_rx)), asio::detached);
  asio::co_spawn(context, writer(&lock, &granted), asio::detached);
  asio::co_spawn(context, reader(&lock, &granted), asio::detached);
  // Capturing by reference is enough: context.run() finishes before let_go_tx goes out of scope.
  asio::post(context, [&let_go_tx = let_go_tx] { std::move(let_go_tx).send(Unit{}); });
  context.run();
  EXPECT_THAT(granted, ::testing::ElementsAre("writer", "reader"));
}

// Readers and writers from several threads, some writers giving up after a
// moment: every wait ends, no one shares the lock with a writer, and every
// write that got the lock counts.
TEST_F(RwLock, ContentionFromSeveralThreadsLosesNoWakeUp) {
  struct Shared {
    Lock lock{0};
    std::atomic<int> readers_inside = 0;
    std::atomic<int> writers_inside = 0;
    std::atomic<int> violations = 0;
    std::atomic<int> writes = 0;
  } shared;
  auto worker = [](Shared* s, int seed) -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      // A fixed spread, e.g. seed 0 and i 1 give 17 % 10 = 7, a write with a 1 µs limit. Picks 0–5
      // read, 6–7 write with a limit of i % 40 µs that may give up, and 8–9 write with a one-hour
      // limit.
      const int pick = (seed * 31 + i * 17) % 10;
      if (pick < 6) {
        auto guard = co_await s->lock.read();
        ++s->readers_inside;
        if (s->writers_inside != 0) ++s->violations;
        co_await yield();
        --s->readers_inside;
      } else {
        auto attempt = pick < 8 ? with_timeout(std::chrono::microseconds(i % 40), s->lock.write())
                                : with_timeout(1h, s->lock.write());
        auto guard = co_await std::move(attempt);
        if (!guard) continue;
        // The writer counts itself in first, so any other writer or any reader inside at the same
        // moment shows as a violation.
        if (++s->writers_inside != 1 || s->readers_inside != 0) ++s->violations;
        // Reading, yielding and then writing back loses an increment whenever another writer slips
        // in between, and the final count would show it.
        const int before = **guard;
        co_await yield();
        **guard = before + 1;
        ++s->writes;
        --s->writers_inside;
      }
    }
  };
  std::vector<JoinHandle<>> workers;
  for (int seed = 0; seed < 8; ++seed) workers.push_back(spawn(runtime_.executor(), worker(&shared, seed)));
  for (auto& w : workers) EXPECT_TRUE(block_on(runtime_.executor(), w.join()));

  EXPECT_EQ(shared.violations, 0);
  EXPECT_GT(shared.writes, 0);
  auto final_value = [](Lock* lock) -> asio::awaitable<int> { co_return *co_await lock->read(); };
  // The final value equals the number of writes only if every write was exclusive and none was
  // lost.
  EXPECT_EQ(block_on(runtime_.executor(), final_value(&shared.lock)), shared.writes.load());
}

TEST(AsyncMutex, HoldersFollowOneAnotherAcrossAwaits) {
  Runtime runtime(4);
  AsyncMutex<int> counter(0);
  std::atomic<int> holders = 0;
  std::atomic<int> overlaps = 0;
  auto worker = [](AsyncMutex<int>* counter, std::atomic<int>* holders,
                   std::atomic<int>* overlaps) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await counter->lock();
      // holders counts the coroutines inside; any value other than 1 on entry means two held the
      // mutex at once.
      if (++*holders != 1) ++*overlaps;
      const int before = *guard;
      co_await yield();
      *guard = before + 1;
      --*holders;
    }
  };
  std::vector<JoinHandle<>> workers;
  for (int i = 0; i < 8; ++i) workers.push_back(spawn(runtime.executor(), worker(&counter, &holders, &overlaps)));
  for (auto& w : workers) EXPECT_TRUE(block_on(runtime.executor(), w.join()));

  EXPECT_EQ(overlaps, 0);
  auto final_value = [](AsyncMutex<int>* counter) -> asio::awaitable<int> { co_return *co_await counter->lock(); };
  // 8 workers of 200 increments each give 1600, reached only if no yield let another holder in
  // between a read and its write.
  EXPECT_EQ(block_on(runtime.executor(), final_value(&counter)), 8 * 200);
}

TEST(AsyncMutex, AWaiterCancelledWhileTheMutexIsHeldLeavesItFree) {
  Runtime runtime(2);
  AsyncMutex<int> mutex(0);
  auto body = [](AsyncMutex<int>* mutex) -> asio::awaitable<void> {
    {
      auto guard = co_await mutex->lock();
      // A second lock from the coroutine that already holds the mutex waits until the limit cuts
      // it.
      EXPECT_FALSE(co_await try_within(mutex->lock()));
    }
    // Once the guard is dropped, a fresh lock gets in, so the cut waiter kept no grant.
    EXPECT_TRUE(co_await try_within(mutex->lock()));
  };
  block_on(runtime.executor(), body(&mutex));
}

}  // namespace
}  // namespace tessaly::runtime
