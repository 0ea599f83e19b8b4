/*
 * Drives dispatch_command with recorded calls against a fake application whose data-directory
 * lookup fails with "unknown path". A call either returns false, which leaves it to the shell with
 * no answer, or returns true and answers later through its responder. The tests block on that
 * answer and compare the ok flag and the exact payload text. Server commands share the fake app's
 * server state, so the rows in the server table depend on running in order.
 */
#include "app/src/lib/dispatch.hpp"

#include "runtime/runtime.hpp"

#include "desktop_fakes.hpp"

#include <gtest/gtest.h>

namespace tessaly::desktop {
namespace {

using tessaly::testing::FakeApp;
using tessaly::testing::RecordedCall;

class Dispatch : public ::testing::Test {
 protected:
  // Returns whether the app claimed the command. The answer itself arrives through the call's
  // responder, possibly after this returns.
  bool dispatch(RecordedCall& call) { return dispatch_command(app_, call.call); }

  runtime::Runtime runtime_{2};
  // No data directory: nothing here may get as far as starting a run.
  std::shared_ptr<FakeApp> app_ =
      std::make_shared<FakeApp>(runtime_.executor(), unexpected(std::string("unknown path")));
};

TEST_F(Dispatch, NamesOutsideTheAppsCommandsAreLeftToTheShell) {
  // Names must match exactly. A different case, a trailing space or newline, a near spelling, the
  // empty name and a plugin command are all declined without an answer.
  for (const char* name : {"Start_Server", "start_server ", "START_SERVER", "get_button_config\n", "openurl", "",
                           "plugin:keep-screen-on|keep_screen_on"}) {
    SCOPED_TRACE(name);
    RecordedCall call(name);
    EXPECT_FALSE(dispatch(call));
    EXPECT_FALSE(call.answered());
  }
}

// Parsing into ordered_json keeps the keys in the order they were sent, so the collected key list
// checks that order.
TEST_F(Dispatch, ButtonConfigHasItsFourKeysInOrder) {
  RecordedCall call("get_button_config");
  ASSERT_TRUE(dispatch(call));
  const auto answer = call.wait();
  ASSERT_TRUE(answer.ok);
  const auto config = nlohmann::ordered_json::parse(answer.payload);
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"donate_label", "donate_url", "updates_label", "updates_url"}));
  EXPECT_EQ(config["donate_label"], "Donate");
  EXPECT_EQ(config["updates_label"], "Need Help?");
  // Dumping the parsed value again must reproduce the payload byte for byte, which proves the
  // payload has no whitespace.
  EXPECT_EQ(answer.payload, config.dump());  // compact
}

// The fake's open_in_browser returns false and records the URL. The command still resolves to JSON
// null.
TEST_F(Dispatch, OpenUrlAnswersNullEvenWhenNoBrowserStarts) {
  RecordedCall call("open_url", {{"url", "https://example.com/help"}});
  ASSERT_TRUE(dispatch(call));
  const auto answer = call.wait();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  EXPECT_EQ(app_->opened(), std::vector<std::string>{"https://example.com/help"});
}

// Each bad argument must be rejected with text that quotes both the argument and the command in
// backticks. The bad values are a missing or non-string url, and a port that is over 65535,
// negative, a string or a fraction.
TEST_F(Dispatch, ArgumentErrorsNameTheArgumentAndTheCommand) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  const Case cases[] = {
      {"open_url", nlohmann::json::object(), "url"}, {"open_url", {{"url", 42}}, "url"},
      {"start_server", {{"port", 70000}}, "port"},   {"start_server", {{"port", -1}}, "port"},
      {"start_server", {{"port", "4000"}}, "port"},  {"start_server", {{"port", 4000.5}}, "port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    RecordedCall call(c.command, c.args);
    ASSERT_TRUE(dispatch(call));
    const auto answer = call.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.payload.find(std::string("`") + c.key + "`"), std::string::npos) << answer.payload;
    EXPECT_NE(answer.payload.find(std::string("`") + c.command + "`"), std::string::npos) << answer.payload;
  }
  // None of the rejected open_url calls reached the browser.
  EXPECT_TRUE(app_->opened().empty());
}

// The rows run in order against one server state. Before any start there is no failure, the status
// is false and stop is rejected. Then three starts with valid port arguments (null, 65535 and
// absent) each fail on the data directory. The last row sees the recorded failure with a null
// cause, since no run began.
TEST_F(Dispatch, ServerCommandsAnswerFromTheirTasks) {
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    std::string payload;
  };
  const Case cases[] = {
      {"get_start_failure", nlohmann::json::object(), true, "null"},
      {"get_server_status", nlohmann::json::object(), true, "false"},
      {"stop_server", nlohmann::json::object(), false, "Server is not running"},
      // Valid port arguments reach start_server, which fails on the data directory here.
      {"start_server", {{"port", nullptr}}, false, "unknown path"},
      {"start_server", {{"port", 65535}}, false, "unknown path"},
      {"start_server", nlohmann::json::object(), false, "unknown path"},
      {"get_start_failure", nlohmann::json::object(), true, R"({"error":"unknown path","cause":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + c.args.dump());
    RecordedCall call(c.command, c.args);
    ASSERT_TRUE(dispatch(call));
    const auto answer = call.wait();
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.payload);
  }

  RecordedCall info("get_network_info");
  ASSERT_TRUE(dispatch(info));
  const auto answer = info.wait();
  ASSERT_TRUE(answer.ok);
  // With no run the port is 0. The chosen address depends on the machine, so only the prefix is
  // compared.
  EXPECT_TRUE(answer.payload.starts_with(R"({"port":0,"lan_ip":")")) << answer.payload;
}

}  // namespace
}  // namespace tessaly::desktop
