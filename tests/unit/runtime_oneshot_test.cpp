/*
 * Tests the oneshot channel. A receive ends with the sent value, or with std::nullopt once the
 * sender is dropped, whether that happens before or during the wait. A value that cannot be
 * delivered is destroyed rather than kept. A wait cut by a time limit or an abort leaves the
 * channel fit for another receive, and a send racing that cut is neither lost nor received twice.
 */
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include "block_on.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tessaly::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::block_on;

// Takes the receiver by pointer so it outlives an aborted task and can be received from again.
template <class T>
asio::awaitable<std::optional<T>> receive_from(OneshotReceiver<T>* receiver) {
  co_return co_await receiver->receive();
}

enum class SenderAct { send_7, drop };
struct OrderCase {
  const char* name;
  bool before_the_wait;
  SenderAct act;
  std::optional<int> expected;
};

// One thread, so "before" and "during" the wait are exact.
TEST(OneshotOrder, TheWaitEndsWithTheValueOrTheClosePlacedBeforeOrDuringIt) {
  const OrderCase cases[] = {
      {"sent before", true, SenderAct::send_7, 7},
      {"sent during", false, SenderAct::send_7, 7},
      {"dropped before", true, SenderAct::drop, std::nullopt},
      {"dropped during", false, SenderAct::drop, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    auto [tx, rx] = oneshot<int>();
    std::optional<std::optional<int>> received;
    // A drop moves tx into a local that is destroyed at the end of its block, closing the channel
    // without a value.
    auto act = [&tx = tx, act = c.act] {
      if (act == SenderAct::send_7) {
        EXPECT_TRUE(std::move(tx).send(7));
      } else {
        auto dropped = std::move(tx);
      }
    };
    auto wait = [](OneshotReceiver<int>* rx, std::optional<std::optional<int>>* out) -> asio::awaitable<void> {
      *out = co_await rx->receive();
    };
    if (c.before_the_wait) act();
    asio::co_spawn(context, wait(&rx, &received), asio::detached);
    // Posted after the co_spawn, the act runs only once the wait has started and suspended.
    if (!c.before_the_wait) asio::post(context, act);
    context.run();
    // The outer optional records that the wait ended at all; the inner one holds the value, or
    // nullopt for a closed channel.
    EXPECT_EQ(received, std::optional<std::optional<int>>(c.expected));
  }
}

class Oneshot : public ::testing::Test {
 protected:
  Runtime runtime_{4};
};

TEST_F(Oneshot, ASendToAGoneReceiverFailsAndDropsTheValue) {
  auto payload = std::make_shared<int>(3);
  std::weak_ptr<int> watch = payload;
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  { auto dropped = std::move(rx); }
  // send() reports false, and the payload it took is destroyed, so watch expires.
  EXPECT_FALSE(std::move(tx).send(std::move(payload)));
  EXPECT_TRUE(watch.expired());
}

TEST_F(Oneshot, AReceiverDroppedWithAnUnreadValueReleasesIt) {
  auto payload = std::make_shared<int>(4);
  std::weak_ptr<int> watch = payload;
  {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    EXPECT_TRUE(std::move(tx).send(std::move(payload)));
    EXPECT_FALSE(watch.expired());
  }
  // The unread value lives in the channel until both ends are gone.
  EXPECT_TRUE(watch.expired());
}

TEST_F(Oneshot, ACancelledWaitLeavesTheChannelUsable) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(block_on(runtime_.executor(), with_timeout(1ms, rx.receive())), std::nullopt);

  auto aborted = spawn(runtime_.executor(), receive_from(&rx));
  // The join of an aborted task yields nullopt instead of a value.
  aborted.abort();
  EXPECT_EQ(block_on(runtime_.executor(), aborted.join()), std::nullopt);

  EXPECT_TRUE(std::move(tx).send(9));
  EXPECT_EQ(block_on(runtime_.executor(), rx.receive()), std::optional<int>(9));
}

// A send that races with the time limit is either received by the wait it
// raced with or kept for the next wait: never lost, never received twice.
TEST_F(Oneshot, ASendRacingACancellationIsNeverLost) {
  constexpr int rounds = 500;
  int raced_first = 0;
  for (int round = 0; round < rounds; ++round) {
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx), round]() mutable { EXPECT_TRUE(std::move(tx).send(round)); });
    // The limit runs from 0 to 49 µs (round 120 gets 20 µs), so some rounds time out before the
    // send and some after it.
    auto first = block_on(runtime_.executor(), with_timeout(std::chrono::microseconds(round % 50), rx.receive()));
    sender.join();
    // first holds a value only when the receive beat the limit, and that value must be this
    // round's.
    if (first) {
      ++raced_first;
      EXPECT_EQ(*first, std::optional<int>(round));
      EXPECT_EQ(block_on(runtime_.executor(), rx.receive()), std::nullopt);  // closed, nothing left
    } else {
      EXPECT_EQ(block_on(runtime_.executor(), rx.receive()), std::optional<int>(round));
    }
  }
  // Reported, not checked: how often the raced wait wins depends on timing.
  RecordProperty("received_by_the_raced_wait", raced_first);
}

}  // namespace
}  // namespace tessaly::runtime
