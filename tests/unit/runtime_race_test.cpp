// Time limits, aborts and lock waits striking while completions arrive from
// plain threads, thousands of times, so that every order in which a
// cancellation and a completion can meet turns up. Built for the sanitizer
// runs: a freed cancellation state or an unserialised emit shows there.

#include "rtc/native/stack_completion.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include "block_on.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::microseconds;
using testing::block_on;

enum class Ending { completed, limit_struck, aborted };

// What each round's plain threads do, and when.
struct RoundPlan {
  microseconds outer_limit;
  microseconds inner_limit;
  microseconds send_after;
  bool aborted;
};

// A completion from a thread the runtime does not own, as the stack sends
// them: `finish` is called there, after `delay`.
struct ForeignFinish {
  microseconds delay;
  std::function<void()> finish;
};

// Where a round's stack-style wait leaves its completion for the plain
// thread that answers it.
struct StackAnswer {
  void leave(rtc_adapter::native::StackCompletion<int> completion) {
    std::lock_guard lock(mutex);
    done = std::move(completion);
  }
  void give(int value) {
    std::lock_guard lock(mutex);
    if (done) (*done)(value);
  }

  std::mutex mutex;
  std::optional<rtc_adapter::native::StackCompletion<int>> done;
};

// One round: a limit around a lock wait, then a limit around a channel wait
// and around a stack-style wait, all inside an outer limit. The guard stays
// held across the inner waits, so the other rounds queue for it and their
// limits cut those queued waits too.
asio::awaitable<Ending> round(std::shared_ptr<AsyncMutex<int>> shared, OneshotReceiver<Unit> sent,
                              std::shared_ptr<StackAnswer> answer, RoundPlan plan) {
  auto nested = [](std::shared_ptr<AsyncMutex<int>> shared, OneshotReceiver<Unit> sent,
                   std::shared_ptr<StackAnswer> answer, microseconds limit) -> asio::awaitable<Ending> {
    auto guard = co_await with_timeout(limit, shared->lock());
    if (guard) ++**guard;
    const auto received = co_await with_timeout(limit, sent.receive());
    // Named, not a temporary of the co_await expression: g++ 12 destroys a
    // capturing lambda there twice.
    auto leave_answer = [answer](rtc_adapter::native::StackCompletion<int> done) { answer->leave(std::move(done)); };
    const auto answered =
        co_await with_timeout(limit, rtc_adapter::native::await_stack<int>(std::move(leave_answer), -1));
    co_return received&& answered ? Ending::completed : Ending::limit_struck;
  };
  const auto ended = co_await with_timeout(plan.outer_limit, nested(std::move(shared), std::move(sent),
                                                                    std::move(answer), plan.inner_limit));
  co_return ended.value_or(Ending::limit_struck);
}

TEST(RuntimeRace, LimitsAndAbortsMeetCompletionsFromOtherThreadsInEveryOrder) {
  constexpr int kRounds = 4000;
  constexpr int kBatch = 40;
  constexpr int kNarrowestSpread = 300;  // µs
  constexpr int kRoundsBeforeWidening = 400;
  // Bounded in time as well, generously: only a build far slower than a
  // sanitizer's on a busy machine gets there, and then fails below.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Runtime runtime(4);
  const auto executor = runtime.executor();
  auto shared = std::make_shared<AsyncMutex<int>>(0);
  std::minstd_rand random(7);
  int endings[3] = {};
  const auto seen_every_ending = [&] {
    return std::all_of(std::begin(endings), std::end(endings), [](int n) { return n > 0; });
  };
  // Limits and delays are drawn from 0 to `spread` µs, so that limits and
  // completions meet head-on. Where no round has completed in time yet after
  // a few hundred rounds (TSan, a busy machine) it widens, and where no limit
  // has struck yet it narrows, until both have happened; then it stays. The
  // narrower, the likelier a limit strikes just as the work it cuts ends. The
  // machine's speed decides how long the test runs, not whether every ending
  // turns up.
  int spread = kNarrowestSpread;
  int rounds_at_spread = 0;

  int done = 0;
  for (; (done < kRounds || !seen_every_ending()) && std::chrono::steady_clock::now() < deadline; done += kBatch) {
    std::uniform_int_distribution<int> draw(0, spread);
    std::vector<JoinHandle<Ending>> tasks;
    tasks.reserve(kBatch);  // the aborters point into it
    std::vector<ForeignFinish> senders;
    std::vector<ForeignFinish> aborters;
    for (int i = 0; i < kBatch; ++i) {
      const RoundPlan plan{microseconds(draw(random)), microseconds(draw(random)), microseconds(draw(random)),
                           draw(random) % 4 == 0};
      auto [tx, rx] = oneshot<Unit>();
      auto answer = std::make_shared<StackAnswer>();
      tasks.push_back(spawn(executor, round(shared, std::move(rx), answer, plan)));
      auto sender = std::make_shared<std::optional<OneshotSender<Unit>>>(std::move(tx));
      senders.push_back({plan.send_after, [sender] {
                           if (auto unsent = std::exchange(*sender, std::nullopt)) std::move(*unsent).send(Unit{});
                         }});
      // The stack's answer may come before the wait starts (then nobody is
      // there to take it), during it, or after its limit.
      senders.push_back({plan.send_after / 2, [answer] { answer->give(1); }});
      if (plan.aborted) aborters.push_back({plan.inner_limit, [task = &tasks.back()] { task->abort(); }});
    }
    auto run_in_order = [](std::vector<ForeignFinish>* work) {
      auto started = std::chrono::steady_clock::now();
      for (auto& item : *work) {
        std::this_thread::sleep_until(started + item.delay / 8);
        started = std::chrono::steady_clock::now();
        item.finish();
      }
    };
    {
      std::jthread sending(run_in_order, &senders);
      std::jthread aborting(run_in_order, &aborters);
    }
    // A stack answer that found no wait yet is given once more now that the
    // rounds have had their time; the completions ignore repeats.
    for (auto& sender : senders) sender.finish();
    for (auto& task : tasks) {
      const auto ending = block_on(executor, task.join());
      ++endings[static_cast<int>(ending.value_or(Ending::aborted))];
    }
    rounds_at_spread += kBatch;
    if (rounds_at_spread < kRoundsBeforeWidening) continue;
    if (endings[static_cast<int>(Ending::completed)] == 0) {
      spread *= 2;
      rounds_at_spread = 0;
    } else if (endings[static_cast<int>(Ending::limit_struck)] == 0 && spread > kNarrowestSpread) {
      spread /= 2;
      rounds_at_spread = 0;
    }
  }

  // A grant that met a cancellation and was not handed back would keep the
  // lock held for ever.
  EXPECT_TRUE(block_on(executor, with_timeout(5s, shared->lock())).has_value());
  EXPECT_TRUE(seen_every_ending()) << "after " << done << " rounds, the last drawn from up to " << spread
                                   << " µs: " << endings[static_cast<int>(Ending::completed)] << " completed, "
                                   << endings[static_cast<int>(Ending::limit_struck)] << " cut by a limit, "
                                   << endings[static_cast<int>(Ending::aborted)] << " aborted";
}

}  // namespace
}  // namespace tessaly::runtime
