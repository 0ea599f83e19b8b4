/*
 * Tests the connection registry with fake peer connections on a small runtime. It covers which
 * entries count as pending, what a reservation's judge is shown, and that a refusal adds nothing.
 * It also covers how removal by key, by rule or all at once takes entries out and closes their
 * connections. Each test fills the registry through add_entry inside block_on, then checks the
 * fakes' close counts, the captured log and the keys left over. Closing is shown to happen only
 * once the registry's lock is released, and before the removal returns when it is awaited.
 */
#include "registry.hpp"

#include "block_on.hpp"
#include "fake_rtc.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using State = rtc_adapter::PeerConnectionState;

// Each call makes a fresh fake, so a test can count closes for each connection on its own.
std::shared_ptr<testing::FakePeerConnection> in_state(State state) {
  auto pc = std::make_shared<testing::FakePeerConnection>();
  pc->state = state;
  return pc;
}

TEST(IsPending, OnlyAnEntryThatHasYetToConnect) {
  ConnectionEntry entry;
  EXPECT_TRUE(is_pending(entry)) << "no peer connection yet";
  const struct {
    State state;
    bool pending;
  } cases[] = {{State::Unspecified, true}, {State::New, true},           {State::Connecting, true},
               {State::Connected, false},  {State::Disconnected, false}, {State::Failed, false},
               {State::Closed, false}};
  // The same entry is reused and only its connection is swapped, so each case judges the state
  // alone.
  for (const auto& c : cases) {
    entry.peer_connection = in_state(c.state);
    EXPECT_EQ(is_pending(entry), c.pending) << rtc_adapter::state_name(c.state);
  }
}

TEST(ConnectionRegistryReserve, JudgesByEntriesAndPendingEntriesOfTheRegistryAndTheAddress) {
  runtime::Runtime rt(1);
  ConnectionRegistry registry;
  std::optional<ConnectionRegistry::Occupancy> seen;
  // Six entries, four of them at 192.0.2.7. Of those four, the reserved one (no connection yet)
  // and the connecting one are pending; dropped-out counts at the address but not as pending.
  // Elsewhere only the new one is pending. So the judge must see 6 entries, 4 at the address, 3
  // pending and 2 pending at the address.
  const auto judged = testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<bool> {
    co_await testing::add_entry(registry, "reserved", "192.0.2.7");
    co_await testing::add_entry(registry, "connecting", "192.0.2.7", {}, in_state(State::Connecting));
    co_await testing::add_entry(registry, "connected", "192.0.2.7", {}, in_state(State::Connected));
    co_await testing::add_entry(registry, "dropped-out", "192.0.2.7", {}, in_state(State::Disconnected));
    co_await testing::add_entry(registry, "elsewhere-new", "198.51.100.1", {}, in_state(State::New));
    co_await testing::add_entry(registry, "elsewhere-connected", "198.51.100.1", {}, in_state(State::Connected));
    // The judge records what it was shown and refuses. reserve returns that refusal, and the entry
    // being reserved is not among the counted entries.
    const auto refusal = co_await registry.reserve("refused", "192.0.2.7", {},
                                                   [&](const ConnectionRegistry::Occupancy& occupancy)
                                                       -> std::optional<ConnectionRegistry::Refusal> {
                                                     seen = occupancy;
                                                     return ConnectionRegistry::Refusal::AtCapacity;
                                                   });
    co_return refusal == ConnectionRegistry::Refusal::AtCapacity;
  }());
  ASSERT_TRUE(judged);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->entries, 6u);
  EXPECT_EQ(seen->same_address, 4u);
  EXPECT_EQ(seen->pending, 3u);
  EXPECT_EQ(seen->same_address_pending, 2u);
  EXPECT_EQ(registry.count(), 6u) << "a refused reservation leaves nothing";
}

// Closing takes the registry's lock: a close made while the removal still
// held it would wait forever, and says so here by running out of time.
class LockProbingConnection : public testing::FakePeerConnection {
 public:
  explicit LockProbingConnection(ConnectionRegistry& registry) : registry_(registry) {}

  boost::asio::awaitable<std::optional<std::string>> close() override {
    // Removing an absent key still needs the lock. If it comes back within 500 ms, close ran while
    // the lock was free; a timeout leaves the flag false instead of hanging the test.
    const auto free = co_await runtime::with_timeout(std::chrono::milliseconds(500), registry_.remove("nobody"));
    closed_outside_the_lock = free.has_value();
    // The base close answers with close_error, which the registry is expected to log as a warning.
    co_return co_await testing::FakePeerConnection::close();
  }

  std::atomic<bool> closed_outside_the_lock{false};

 private:
  ConnectionRegistry& registry_;
};

TEST(ConnectionRegistryRemoval, ClosesWhatItTakesOutOnceTheLockIsReleased) {
  enum class Removal { ByKey, ByRule };
  const struct {
    std::string name;
    Removal removal;
    Closing closing;
  } cases[] = {{"by key, awaited", Removal::ByKey, Closing::Awaited},
               {"by key, detached", Removal::ByKey, Closing::Detached},
               {"by rule, awaited", Removal::ByRule, Closing::Awaited},
               {"by rule, detached", Removal::ByRule, Closing::Detached}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime, log capture and registry for each case, so no case sees another's closes or
    // log lines.
    runtime::Runtime rt(2);
    testing::LogCapture log;
    ConnectionRegistry registry;
    auto pc = std::make_shared<LockProbingConnection>(registry);
    // Closing fails on purpose so that the warning it causes can be checked.
    pc->close_error = "gone already";
    auto kept = in_state(State::Connected);
    testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<void> {
      co_await testing::add_entry(registry, "taken", "192.0.2.7", {}, pc);
      co_await testing::add_entry(registry, "kept", "192.0.2.7", {}, kept);
      if (c.removal == Removal::ByKey) {
        EXPECT_TRUE(co_await registry.remove_and_close("taken", c.closing));
      } else {
        std::optional<std::size_t> found;
        const auto removed =
            co_await registry.remove_stale([&](const ConnectionEntry& entry) { return entry.peer_connection == pc; },
                                           c.closing,
                                           [&](std::size_t count) {
                                             // The count callback runs before anything is closed:
                                             // it must see one match and no close yet.
                                             found = count;
                                             EXPECT_EQ(pc->closes, 0) << "told before anything is closed";
                                           });
        EXPECT_THAT(removed, ElementsAre("taken"));
        EXPECT_EQ(found, 1u);
      }
    }());
    // Only an awaited close is sure to be done when the removal returns; a detached one is waited
    // for just below.
    if (c.closing == Closing::Awaited) {
      EXPECT_EQ(pc->closes, 1) << "closed before the removal returned";
    }
    EXPECT_TRUE(testing::wait_until([&] { return pc->closes == 1; }));
    EXPECT_TRUE(testing::wait_until([&] {
      return ::testing::Value(log.messages(),
                              Contains("WARN Error closing peer connection during cleanup: gone already"));
    }));
    EXPECT_TRUE(pc->closed_outside_the_lock);
    EXPECT_EQ(kept->closes, 0);
    // The entry the rule did not match stays, and its connection is never closed.
    EXPECT_THAT(testing::block_on(rt.executor(), testing::remove_all_keys(registry)), ElementsAre("kept"));
  }
}

TEST(ConnectionRegistryRemoval, ByKeyOnlyWhatIsThereAndWhatTheRuleAllows) {
  runtime::Runtime rt(1);
  ConnectionRegistry registry;
  auto connecting = in_state(State::Connecting);
  auto connected = in_state(State::Connected);
  auto failed = in_state(State::Failed);
  const auto outcomes = testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<std::vector<bool>> {
    co_await testing::add_entry(registry, "connecting", "192.0.2.7", {}, connecting);
    co_await testing::add_entry(registry, "connected", "192.0.2.7", {}, connected);
    co_await testing::add_entry(registry, "failed", "192.0.2.7", {}, failed);
    std::vector<bool> removed;
    // With is_pending as the rule, the connecting entry passes and is removed and closed, while
    // the connected one fails the rule and stays.
    removed.push_back(co_await registry.remove_and_close("connecting", Closing::Awaited, is_pending));
    removed.push_back(co_await registry.remove_and_close("connected", Closing::Awaited, is_pending));
    // An absent key gives false, and so does a second plain remove of a key that is already gone.
    removed.push_back(co_await registry.remove_and_close("nobody", Closing::Awaited));
    // A plain remove takes the entry out but leaves its connection unclosed.
    removed.push_back(co_await registry.remove("failed"));
    removed.push_back(co_await registry.remove("failed"));
    co_return removed;
  }());
  EXPECT_THAT(outcomes, ElementsAre(true, false, false, true, false));
  EXPECT_EQ(connecting->closes, 1);
  EXPECT_EQ(connected->closes, 0) << "the rule kept it";
  EXPECT_EQ(failed->closes, 0) << "a plain removal leaves the close to the stack";
  EXPECT_THAT(testing::block_on(rt.executor(), testing::remove_all_keys(registry)), UnorderedElementsAre("connected"));
}

TEST(ConnectionRegistryRemoval, AllAtOnceThenEachConnectionClosedInTurn) {
  runtime::Runtime rt(2);
  ConnectionRegistry registry;
  auto first = in_state(State::Connected);
  auto second = in_state(State::Connecting);
  std::vector<std::string> told;
  std::vector<int> closed_when_told;
  testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    co_await testing::add_entry(registry, "first", "192.0.2.7", {}, first);
    co_await testing::add_entry(registry, "reserved", "192.0.2.7");
    co_await testing::add_entry(registry, "second", "198.51.100.1", {}, second);
    // Only keys with a connection reach this callback, so the reserved entry is never told.
    co_await registry.remove_all_and_close([&](const std::string& pc_id) {
      told.push_back(pc_id);
      // Records how many closes had happened when each key was told; [0, 1] means the closes run
      // one after another, each after its own report.
      closed_when_told.push_back(first->closes + second->closes);
      EXPECT_EQ(registry.count(), 0u) << "emptied before any close";
    });
  }());
  EXPECT_THAT(told, UnorderedElementsAre("first", "second")) << "an entry without a connection has nothing to close";
  EXPECT_THAT(closed_when_told, ElementsAre(0, 1)) << "each told before its own close, after the one before it";
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(second->closes, 1);
}

}  // namespace
}  // namespace tessaly
