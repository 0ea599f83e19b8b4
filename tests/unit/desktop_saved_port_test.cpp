/*
 * Tests the parsing, loading and saving of the last port in config.json, and the auto-start that
 * uses a saved port. Parsing is checked on raw text. The fixture tests write the file into the
 * fake app's temporary data directory and read it back through load_config and save_last_port.
 * Auto-start runs against FakeRuns with standard output and standard error captured, so the
 * announcement and the error text can be compared exactly.
 */
#include "app/src/lib/auto_start.hpp"
#include "app/src/lib/saved_port.hpp"

#include "desktop_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tessaly::desktop {
namespace {

namespace fs = std::filesystem;
using tessaly::testing::block_on;
using tessaly::testing::FakeApp;
using tessaly::testing::FakeRuns;

// Accepted shapes: an object whose last_port is an integer from 0 to 65535, null or absent, with
// other keys ignored and surrounding whitespace allowed; or a one-element array read as that port.
// Refused: a duplicate key, out-of-range values, float spellings such as 4000.0 and 4e3, strings,
// booleans, trailing text, truncated text, bare scalars, empty or longer arrays, and empty input.
TEST(ParseAppConfig, AcceptsOnlyTheDocumentedShapes) {
  struct Case {
    const char* text;
    bool accepted;
    std::optional<std::uint16_t> last_port;
  };
  const Case cases[] = {
      {R"({"last_port":4000})", true, 4000},
      {" \t\r\n{ \"last_port\" : 8080 }\n ", true, 8080},
      {R"({"last_port":0})", true, 0},
      {R"({"last_port":65535})", true, 65535},
      {R"({})", true, std::nullopt},
      {R"({"last_port":null})", true, std::nullopt},
      {R"({"theme":{"dark":[1,2]},"last_port":4001,"x":"y"})", true, 4001},
      {R"([4002])", true, 4002},
      {R"([null])", true, std::nullopt},
      {R"([])", false, std::nullopt},
      {R"([4000,4001])", false, std::nullopt},
      {R"({"last_port":4000,"last_port":4001})", false, std::nullopt},
      {R"({"last_port":65536})", false, std::nullopt},
      {R"({"last_port":-1})", false, std::nullopt},
      {R"({"last_port":4000.0})", false, std::nullopt},
      {R"({"last_port":4e3})", false, std::nullopt},
      {R"({"last_port":"4000"})", false, std::nullopt},
      {R"({"last_port":true})", false, std::nullopt},
      {R"({"last_port":4000} x)", false, std::nullopt},
      {R"({"last_port":4000)", false, std::nullopt},
      {R"(4000)", false, std::nullopt},
      {R"("4000")", false, std::nullopt},
      {R"(null)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = parse_app_config(c.text);
    ASSERT_EQ(config.has_value(), c.accepted);
    if (config) {
      EXPECT_EQ(config->last_port, c.last_port);
    }
  }
}

TEST(ParseAppConfig, RefusesADeeplyNestedPortWithoutPrintingIt) {
  // A port value nested 200000 brackets deep must be refused with a fixed message that does not
  // echo the value.
  constexpr std::size_t depth = 200000;
  const auto text = R"({"last_port":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const auto config = parse_app_config(text);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(), "invalid value sequence for last_port, expected u16");
}

class SavedPort : public tessaly::testing::FakeAppFixture {
 protected:
  // The fixture does not create the data directory, so this does. Truncating means each call
  // replaces the whole file.
  void write_config(const std::string& text) {
    fs::create_directories(data_dir_);
    std::ofstream(data_dir_ / "config.json", std::ios::trunc) << text;
  }
};

// Besides giving the path, config_path creates the data directory.
TEST_F(SavedPort, ConfigPathCreatesTheDataDirectory) {
  const auto path = config_path(*app_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, data_dir_ / "config.json");
  EXPECT_TRUE(fs::is_directory(data_dir_));
}

TEST_F(SavedPort, LoadConfigGivesNoneForAnyTrouble) {
  // A missing file, a truncated document and an app whose data directory cannot be found all give
  // nullopt rather than an error.
  EXPECT_EQ(load_config(*app_), std::nullopt);  // no file yet
  write_config(R"({"last_port":4100})");
  EXPECT_EQ(load_config(*app_), 4100);
  write_config(R"({"last_port":)");
  EXPECT_EQ(load_config(*app_), std::nullopt);

  FakeApp homeless(runtime_.executor(), unexpected(std::string("unknown path")));
  EXPECT_EQ(load_config(homeless), std::nullopt);
}

TEST_F(SavedPort, SavedPortReplacesTheWholeFile) {
  // The extra key is not kept; saving leaves only the compact last_port object.
  write_config(R"({"last_port":4100,"extra":true})");
  save_last_port(*app_, 4242);
  std::ifstream in(data_dir_ / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), R"({"last_port":4242})");
  EXPECT_EQ(load_config(*app_), 4242);
}

// A saved port is announced and used as the start port. With no saved port, the default is
// announced and the search starts at 4000.
TEST_F(SavedPort, AutoStartAnnouncesThePortAndStartsThere) {
  struct Case {
    std::optional<std::uint16_t> saved;
    std::string announced;
    std::uint16_t start_port;
  };
  const Case cases[] = {
      {41000, "Starting server automatically on port 41000...\n", 41000},
      {std::nullopt, "Starting server automatically on default port...\n", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    // Each case gets a fresh app, so no record from the previous case is found.
    app_ = std::make_shared<FakeApp>(runtime_.executor(), data_dir_);
    FakeRuns runs;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    block_on(runtime_.executor(), auto_start_server(app_, app_->server_mutex(), c.saved, runs.task()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.announced);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(runs.start_ports(), std::vector<std::uint16_t>{c.start_port});
    // The run is stopped so that the next case, and the fixture's teardown, find nothing running.
    block_on(runtime_.executor(), stop_server(app_->server_mutex()));
  }
}

// A run that rejects its settings never reports a port. Auto-start then prints the start failure,
// prefixed, to standard error.
TEST_F(SavedPort, FailedAutoStartGoesToStandardError) {
  FakeRuns runs({.bind_offset = std::nullopt});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  block_on(runtime_.executor(), auto_start_server(app_, app_->server_mutex(), 41000, runs.task()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Auto-start server error: Failed to start server: Port detection timed out or failed\n");
}

}  // namespace
}  // namespace tessaly::desktop
