/*
 * Tests start_server, stop_server, get_server_status, get_network_info and get_start_failure
 * against a fake app and FakeRuns, all sharing the app's server mutex. The fixture blocks on each
 * call on the runtime. It supplies an address choice that reads a member at each call, so a test
 * can change the address between queries. A successful start creates the data directory, launches
 * a run, waits for the port the run reports, records it and saves it to config.json. While that
 * record exists, later starts return it without launching anything, and stop ends the run and
 * clears the record.
 */
#include "app/src/lib/server_control.hpp"

#include "app/src/server/lan_ip.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include "block_on.hpp"
#include "desktop_fakes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tessaly::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaly::testing::block_on;
using tessaly::testing::FakeApp;
using tessaly::testing::FakeRuns;

// Long enough for a query that wrongly skipped the lock to have answered.
constexpr auto kQueuedCheck = 50ms;

// Reads in binary so the saved bytes are compared exactly.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ServerControl : public tessaly::testing::FakeAppFixture {
 protected:
  Result<NetworkInfo> start(std::optional<std::uint16_t> port, const FakeRuns& runs) {
    return block_on(runtime_.executor(), start_server(app_, app_->server_mutex(), port, runs.task(), lan_ip_choice()));
  }
  Result<std::string> stop() { return block_on(runtime_.executor(), stop_server(app_->server_mutex())); }
  bool status() { return block_on(runtime_.executor(), get_server_status(app_->server_mutex())); }
  NetworkInfo network_info() {
    return block_on(runtime_.executor(), get_network_info(app_->server_mutex(), lan_ip_choice()));
  }
  std::optional<StartFailure> failure() {
    return block_on(runtime_.executor(), get_start_failure(app_->server_mutex()));
  }
  fs::path config_file() const { return data_dir_ / "config.json"; }
  // What the address choice yields at each call from now on.
  LanIpChoice lan_ip_choice() {
    // Captures this rather than the current value, so each call sees lan_ip_ as it is at that
    // moment.
    return [this] { return lan_ip_; };
  }

  // The default choice is a non-mobile LAN address.
  std::optional<host_server::LanIp> lan_ip_ = host_server::LanIp{"192.168.1.20", false};
};

TEST_F(ServerControl, StartRecordsTheBoundPortAndSavesIt) {
  // With an offset of 2, the fake reports 41002 from start port 41000. The record and the saved
  // file carry the bound port, not the requested one.
  FakeRuns runs({.bind_offset = 2});  // two busy ports skipped
  const auto info = start(41000, runs);

  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->port, 41002);
  EXPECT_EQ(info->lan_ip, "192.168.1.20");
  EXPECT_FALSE(info->is_mobile);
  EXPECT_EQ(runs.start_ports(), std::vector<std::uint16_t>{41000});
  EXPECT_EQ(runs.data_dirs(), std::vector<fs::path>{data_dir_});
  EXPECT_TRUE(fs::is_directory(data_dir_));
  EXPECT_EQ(read_text(config_file()), R"({"last_port":41002})");
  EXPECT_TRUE(status());

  const auto queried = network_info();
  EXPECT_EQ(queried.port, 41002);
  EXPECT_EQ(queried.lan_ip, info->lan_ip);
}

// With no port given, the search starts at 4000, and the port the run bound is saved.
TEST_F(ServerControl, StartWithoutAPortSearchesFrom4000) {
  FakeRuns runs;
  ASSERT_TRUE(start(std::nullopt, runs));
  EXPECT_EQ(runs.start_ports(), std::vector<std::uint16_t>{4000});
  EXPECT_EQ(read_text(config_file()), R"({"last_port":4000})");
}

// The second start asks for 42000 but gets the first record's port, 41000. It launches no run and
// leaves the overwritten file as it was.
TEST_F(ServerControl, StartWhileRunningAnswersTheRecordAndTouchesNothing) {
  FakeRuns runs;
  ASSERT_TRUE(start(41000, runs));
  std::ofstream(config_file(), std::ios::trunc) << "kept";

  const auto again = start(42000, runs);

  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 41000);
  EXPECT_EQ(runs.start_ports().size(), 1u);
  EXPECT_EQ(read_text(config_file()), "kept");
}

// The rejecting run drops its port sender, so the start fails with general text while the run's
// own error is kept as the cause. Nothing is recorded, no config file is written and network info
// reports port 0. A later start that succeeds clears the failure.
TEST_F(ServerControl, RunThatRejectsItsSettingsFailsTheStartWithItsCauseAndLeavesNoRecord) {
  EXPECT_FALSE(failure());
  FakeRuns rejecting({.bind_offset = std::nullopt});
  const auto info = start(41000, rejecting);

  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "Failed to start server: Port detection timed out or failed");
  const auto recorded = failure();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->error, info.error());
  EXPECT_EQ(recorded->cause, std::optional<std::string>(testing::kRejectedSettings));
  EXPECT_FALSE(status());
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(network_info().port, 0);

  FakeRuns binding;
  ASSERT_TRUE(start(41000, binding));
  EXPECT_FALSE(failure());  // a start that succeeds forgets the failure
}

TEST_F(ServerControl, UnwritableConfigFileDoesNotFailTheStart) {
  // A directory where config.json belongs makes saving fail, yet the start still succeeds and the
  // run is recorded.
  fs::create_directories(config_file());  // a directory where the file should go
  FakeRuns runs;
  const auto info = start(41000, runs);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(status());
}

// Creating the data directory under a regular file fails with the OS message, and a failed lookup
// fails with its own text. In both cases no run starts and the recorded failure has no cause.
TEST_F(ServerControl, DataDirectoryFailuresEndTheStartBeforeAnyRun) {
  fs::create_directories(root_);
  std::ofstream(root_ / "file") << "";
  struct Case {
    const char* name;
    Result<fs::path> data_dir;
    std::string error;
  };
  const Case cases[] = {
      {"no user data directory", unexpected(std::string("unknown path")), "unknown path"},
      {"parent is a file", root_ / "file" / "com.tessaly.server", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = std::make_shared<FakeApp>(runtime_.executor(), c.data_dir);
    FakeRuns runs;
    const auto info = start(41000, runs);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), c.error);
    const auto recorded = failure();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->error, c.error);
    EXPECT_FALSE(recorded->cause);  // no run, so no run error
    EXPECT_TRUE(runs.start_ports().empty());
    EXPECT_FALSE(status());
  }
}

// Stop waits for the run to end, so the stop count is already 1 when stop answers. A second stop
// is rejected.
TEST_F(ServerControl, StopEndsTheRunOnceThenReportsNothingRunning) {
  FakeRuns runs;
  ASSERT_TRUE(start(41000, runs));

  EXPECT_EQ(stop(), Result<std::string>("Server stopped"));
  EXPECT_EQ(runs.stops(), 1);  // the run had ended before stop answered
  EXPECT_FALSE(status());
  EXPECT_EQ(stop(), Result<std::string>(unexpected(std::string("Server is not running"))));
}

TEST_F(ServerControl, RunThatEndedByItselfStaysRecordedUntilStopped) {
  // This run finishes right after reporting its port. Status stays true, and starts keep returning
  // 41000, until stop clears the record; only then does a new start launch at 43000.
  FakeRuns runs({.end_after_reporting = true});
  ASSERT_TRUE(start(41000, runs));
  EXPECT_TRUE(status());
  EXPECT_EQ(start(43000, runs)->port, 41000);

  EXPECT_EQ(stop(), Result<std::string>("Server stopped"));
  ASSERT_TRUE(start(43000, runs));
  EXPECT_EQ(runs.start_ports(), (std::vector<std::uint16_t>{41000, 43000}));
}

TEST_F(ServerControl, NetworkInfoWithoutARunHasPortZeroAndTheChosenAddress) {
  struct Case {
    const char* name;
    std::optional<host_server::LanIp> chosen;
    NetworkInfo expected;
  };
  const Case cases[] = {
      {"wired", host_server::LanIp{"192.168.1.20", false}, {0, "192.168.1.20", false}},
      {"warned", host_server::LanIp{"10.0.0.5", true}, {0, "10.0.0.5", true}},
      {"nothing chosen", std::nullopt, {0, "127.0.0.1", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lan_ip_ = c.chosen;
    const auto info = network_info();
    EXPECT_EQ(info.port, c.expected.port);
    EXPECT_EQ(info.lan_ip, c.expected.lan_ip);
    EXPECT_EQ(info.is_mobile, c.expected.is_mobile);
  }
}

// A record keeps the address it started with, but is_mobile follows the current choice, both in
// queries and in repeated starts. With no choice, is_mobile becomes false.
TEST_F(ServerControl, ARunKeepsItsAddressWhileTheWarningFollowsTheChoice) {
  FakeRuns runs;
  ASSERT_TRUE(start(41000, runs));

  lan_ip_ = host_server::LanIp{"10.0.0.5", true};
  const auto queried = network_info();
  EXPECT_EQ(queried.lan_ip, "192.168.1.20");
  EXPECT_TRUE(queried.is_mobile);
  const auto again = start(42000, runs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lan_ip, "192.168.1.20");
  EXPECT_TRUE(again->is_mobile);

  lan_ip_ = std::nullopt;
  EXPECT_FALSE(network_info().is_mobile);
}

// The gate holds the first run before it reports its port, while its start holds the server mutex.
// The second start and the status query queue behind it. After the gate opens, the status is true
// and the second start returns the first start's record, with only one run launched.
TEST_F(ServerControl, QueriesDuringAStartWaitForIt) {
  FakeRuns runs;
  auto at_gate = runs.close_gate();
  auto starting = runtime::spawn(runtime_.executor(), start_server(app_, app_->server_mutex(), 41000, runs.task()));
  // Blocks until the first run has reached the gate, so the first start holds the lock before the
  // other calls are spawned.
  block_on(runtime_.executor(), at_gate.receive());  // the first start holds the lock from here on
  auto second_start = runtime::spawn(runtime_.executor(), start_server(app_, app_->server_mutex(), 42000, runs.task()));
  auto status_query = asio::co_spawn(runtime_.executor(), get_server_status(app_->server_mutex()), asio::use_future);

  // The status waits behind the start that is still waiting for its port.
  EXPECT_EQ(status_query.wait_for(kQueuedCheck), std::future_status::timeout);

  // Lets the held run report 41000, which completes the first start and frees the lock.
  runs.open_gate();
  EXPECT_TRUE(status_query.get());
  const auto first = block_on(runtime_.executor(), starting.join());
  const auto second = block_on(runtime_.executor(), second_start.join());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->port, 41000);  // the second start found the first one's run
  EXPECT_EQ(runs.start_ports(), std::vector<std::uint16_t>{41000});
}

TEST(NetworkInfo, SerialisesCompactlyInKeyOrder) {
  // The keys come in the fixed order port, lan_ip, is_mobile, with no whitespace.
  EXPECT_EQ(serialize_network_info({4000, "192.168.1.20", false}),
            R"({"port":4000,"lan_ip":"192.168.1.20","is_mobile":false})");
  EXPECT_EQ(serialize_network_info({0, "127.0.0.1", true}), R"({"port":0,"lan_ip":"127.0.0.1","is_mobile":true})");
}

}  // namespace
}  // namespace tessaly::desktop
