#include "health.hpp"

#include "block_on.hpp"
#include "fake_rtc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

#include <nlohmann/json.hpp>

#include <future>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::size_t total_connections(const http::Response& response) {
  return nlohmann::json::parse(response.body_view()).at("total_connections").get<std::size_t>();
}

// Writers queue for the registry while the stack is busy; /health must not
// queue behind them, and counts what the last writer left.
TEST(Health, AnswersWhileAWriterHoldsTheRegistry) {
  runtime::Runtime rt(2);
  auto context = testing::make_context(testing::default_config());
  testing::block_on(rt.executor(), testing::add_entry(*context->connections, "a", "192.0.2.7"));
  testing::block_on(rt.executor(), testing::add_entry(*context->connections, "b", "192.0.2.7"));

  // The reservation's admission runs under the write lock; it stays there,
  // holding one of the two runtime threads, until /health has answered.
  std::promise<void> held, release;
  auto released = release.get_future();
  const auto admit_when_released =
      [&](const ConnectionRegistry::Occupancy&) -> std::optional<ConnectionRegistry::Refusal> {
    held.set_value();
    released.wait();
    return std::nullopt;
  };
  auto writer =
      runtime::spawn(rt.executor(), context->connections->reserve("c", "192.0.2.7", std::chrono::system_clock::now(),
                                                                  admit_when_released));
  held.get_future().wait();

  const auto during = testing::block_on(rt.executor(), runtime::with_timeout(10s, handle_health(context)));
  release.set_value();
  ASSERT_TRUE(during) << "/health waited for the writer";
  EXPECT_EQ(total_connections(*during), 2u);

  testing::block_on(rt.executor(), writer.join());
  EXPECT_EQ(total_connections(testing::block_on(rt.executor(), handle_health(context))), 3u);
}

}  // namespace
}  // namespace tessaly
