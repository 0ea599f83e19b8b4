/*
 * Tests the rule that decides when a registry entry is stale, then the periodic cleanup pass that
 * removes such entries. A table drives is_stale with an entry's age, its optional peer-connection
 * state and the platform mode, against a 120-second limit. The pass tests fill a registry on the
 * runtime and run cleanup_pass at one fixed instant. They then read back the surviving keys, count
 * close calls on fake connections and match the captured log lines. Closes happen after the pass
 * has returned, so those checks poll until the closes have happened.
 */
#include "cleanup.hpp"

#include "block_on.hpp"
#include "fake_rtc.hpp"
#include "log_capture.hpp"
#include "runtime/runtime.hpp"
#include "wait_until.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using State = rtc_adapter::PeerConnectionState;

// The rows show these rules. With no connection, an entry is stale only once its whole seconds
// exceed 30: 30.999s is fresh and 31s is stale, and a negative age from a clock that went back is
// fresh. Failed and Closed are stale at any age, even a negative one. Connected and Disconnected
// stay fresh after an hour in SelfHosted mode, but in Web mode they are stale just past the 120s
// limit, while exactly 120s is not. Connecting is stale past 120s, and New at exactly 120s is not.
TEST(IsStale, FollowsTheStateTheAgeAndTheMode) {
  constexpr auto web = PlatformMode::Web;
  constexpr auto self = PlatformMode::SelfHosted;
  const struct {
    std::chrono::system_clock::duration age;
    std::optional<State> state;
    PlatformMode mode;
    bool stale;
  } cases[] = {
      {30s + 999ms, std::nullopt, self, false},  // no connection yet: whole seconds over 30
      {31s, std::nullopt, web, true},
      {-24h, std::nullopt, self, false},       // the clock went back
      {1h, State::Disconnected, self, false},  // a drop-out that may still recover
      {120s, State::Disconnected, web, false},
      {120s + 1ms, State::Disconnected, web, true},
      {0s, State::Failed, web, true},
      {-24h, State::Closed, self, true},
      {1h, State::Connected, self, false},
      {120s, State::Connected, web, false},
      {120s + 1ms, State::Connected, web, true},
      {120s + 1ms, State::Connecting, self, true},
      {120s, State::New, self, false},
      {121s, State::Unspecified, web, true},
  };
  for (const auto& c : cases) {
    // The failure text gives the age in milliseconds, the state name or "none", and the mode, so a
    // failing row can be told apart.
    EXPECT_EQ(is_stale(c.age, c.state, c.mode, 120s), c.stale)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count() << "ms "
        << (c.state ? rtc_adapter::state_name(*c.state) : "none") << " " << fmt::format("{}", c.mode);
  }
}

// There are five entries: reservations 31s and 5s old with no connection, a Connected entry 121s
// old, a Connected entry 10s old, and a Failed one of age zero. In Web mode the 31s reservation,
// the 121s Connected entry and the Failed entry are stale, which is the three in the first log
// line.
TEST(CleanupPass, RemovesStaleEntriesThenClosesTheirConnectionsOutsideTheLock) {
  runtime::Runtime rt(2);
  testing::LogCapture log;
  auto config = testing::default_config();
  config.platform_mode = PlatformMode::Web;
  auto context = testing::make_context(config);
  const auto now = std::chrono::system_clock::now();
  // Builds a fake peer connection preset to the given state, so each entry's staleness follows
  // from its state and age alone.
  auto connection = [](State state) {
    auto pc = std::make_shared<testing::FakePeerConnection>();
    pc->state = state;
    return pc;
  };
  auto stale_connected = connection(State::Connected);
  auto fresh_connected = connection(State::Connected);
  auto failed = connection(State::Failed);
  // The close of the failed connection reports an error. The pass must log this as a warning and
  // still remove the entry.
  failed->close_error = "gone already";
  testing::block_on(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto& registry = *context->connections;
    co_await testing::add_entry(registry, "old-reservation", "a", now - 31s);
    co_await testing::add_entry(registry, "new-reservation", "a", now - 5s);
    co_await testing::add_entry(registry, "stale-connected", "a", now - 121s, stale_connected);
    co_await testing::add_entry(registry, "fresh-connected", "a", now - 10s, fresh_connected);
    co_await testing::add_entry(registry, "failed", "a", now, failed);
  }());

  // The pass uses the same now as the timestamps, so each age is exactly the offset given above.
  testing::block_on(rt.executor(), cleanup_pass(*context, now));

  // Removing every key returns the keys that survived the pass.
  const auto remaining = testing::block_on(rt.executor(), testing::remove_all_keys(*context->connections));
  EXPECT_THAT(remaining, UnorderedElementsAre("new-reservation", "fresh-connected"));
  // The closes run detached; wait for them to have happened.
  testing::wait_until([&] { return stale_connected->closes > 0 && failed->closes > 0; });
  EXPECT_EQ(stale_connected->closes, 1);
  EXPECT_EQ(failed->closes, 1);
  EXPECT_EQ(fresh_connected->closes, 0);

  auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  // The count line must come before any line for a single entry.
  EXPECT_EQ(messages.front(), "INFO Periodic cleanup removing 3 stale connections");
  messages.erase(messages.begin());
  // The warning about the failed close may arrive at any point among the info lines, so it is
  // dropped here and checked on its own below. The per-entry lines may come in any order.
  std::erase_if(messages, [](const std::string& m) { return m.starts_with("WARN"); });
  EXPECT_THAT(messages, UnorderedElementsAre("INFO Cleaned up stale connection: old-reservation",
                                             "INFO Cleaned up stale connection: stale-connected",
                                             "INFO Cleaned up stale connection: failed"));
  const std::string close_failed = "WARN Error closing peer connection during cleanup: gone already";
  // Each poll takes a fresh snapshot of the log, because the warning comes from a detached close.
  auto logged = [&] { return ::testing::Value(log.messages(), ::testing::Contains(close_failed)); };
  EXPECT_TRUE(testing::wait_until(logged));
}

// An empty registry makes the pass log nothing, not even a count of zero.
TEST(CleanupPass, WritesNothingWhenNothingIsStale) {
  runtime::Runtime rt(1);
  testing::LogCapture log;
  auto context = testing::make_context(testing::default_config());
  testing::block_on(rt.executor(), cleanup_pass(*context, std::chrono::system_clock::now()));
  EXPECT_THAT(log.messages(), ElementsAre());
}

}  // namespace
}  // namespace tessaly
