/*
 * Tests parts of the desktop shell. These are the responder that answers a call once, the
 * port-argument reader, and the invoke router that checks window permissions before passing calls
 * to plugins or app commands. They also cover the Brotli-compressed controller files and window
 * icon, and the XDG rules for data and cache directories. The router tests install handlers that
 * record each call they receive, so reached_ shows which handlers saw which call, in order. The
 * environment tests set variables through ScopedEnv, which restores them when it goes out of
 * scope.
 */
#include "app/src/lib/app_context.hpp"
#include "app/src/lib/embedded_assets.hpp"
#include "app/src/lib/shell/brotli.hpp"
#include "app/src/lib/shell/command.hpp"
#include "app/src/lib/shell/data_dir.hpp"
#include "app/src/lib/shell/invoke_router.hpp"

#include "desktop_fakes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tessaly::desktop::shell {
namespace {

namespace fs = std::filesystem;
using tessaly::testing::Answer;
using tessaly::testing::RecordedCall;

// Copies share one answered state. The first resolve, made through the copy, wins, and later
// resolve or reject calls through either object are dropped. The ordered_json keeps b before a in
// the payload.
TEST(Responder, OnlyTheFirstAnswerOfAnyCopyCounts) {
  std::vector<Answer> answers;
  Responder responder([&](bool ok, std::string payload) { answers.push_back({ok, std::move(payload)}); });
  const Responder copy = responder;
  copy.resolve(nlohmann::ordered_json{{"b", 1}, {"a", 2}});
  responder.reject("late");
  copy.resolve(nullptr);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].payload, R"({"b":1,"a":2})");
}

// A port is accepted when the key is absent or null, which both give nullopt, or when it is an
// integer from 0 to 65535. Out-of-range, negative, fractional, string, boolean and array values
// are refused.
TEST(PortArgument, AcceptsAbsentNullAndSixteenBitIntegersOnly) {
  struct Case {
    nlohmann::json args;
    bool accepted;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {nlohmann::json::object(), true, std::nullopt},
      {{{"port", nullptr}}, true, std::nullopt},
      {{{"port", 0}}, true, 0},
      {{{"port", 65535}}, true, 65535},
      {{{"port", 65536}}, false, std::nullopt},
      {{{"port", -1}}, false, std::nullopt},
      {{{"port", 80.5}}, false, std::nullopt},
      {{{"port", "80"}}, false, std::nullopt},
      {{{"port", true}}, false, std::nullopt},
      {{{"port", nlohmann::json::array({80})}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    RecordedCall call("start_server", c.args);
    const auto port = optional_port_argument(call.call, "port");
    ASSERT_EQ(port.has_value(), c.accepted);
    if (port) {
      EXPECT_EQ(*port, c.port);
    }
  }
}

class InvokeRouting : public ::testing::Test {
 protected:
  // Only the main window is permitted the keep_screen_on plugin command. The keep-screen-on plugin
  // takes only that name, the window plugin takes any name, and the app handler takes only
  // get_button_config. Each handler records the name it was given.
  InvokeRouting() {
    router_.permissions = {{"main", {"plugin:keep-screen-on|keep_screen_on"}}};
    router_.plugins["keep-screen-on"] = [this](const std::shared_ptr<AppHandle>&, const CommandCall& call) {
      reached_.push_back("plugin " + call.name);
      if (call.name != "keep_screen_on") return false;
      call.responder.resolve(nullptr);
      return true;
    };
    router_.plugins["window"] = [this](const std::shared_ptr<AppHandle>&, const CommandCall& call) {
      reached_.push_back("window " + call.name);
      call.responder.resolve(nullptr);
      return true;
    };
    router_.app_commands = [this](const std::shared_ptr<AppHandle>&, const CommandCall& call) {
      reached_.push_back("app " + call.name);
      if (call.name != "get_button_config") return false;
      call.responder.resolve("config");
      return true;
    };
  }

  // The route must have answered by the time it returns, since answered() is checked right after.
  Answer route(const std::string& window, const std::string& name) {
    RecordedCall call(name);
    call.call.window = window;
    router_.route(call.call);
    EXPECT_TRUE(call.answered()) << name;
    return call.wait();
  }

  InvokeRouter router_;
  std::vector<std::string> reached_;
};

// App commands reach the app handler from a window with no permissions. A name the app handler
// declines is answered "command X not found".
TEST_F(InvokeRouting, AppCommandsAreOpenToEveryWindow) {
  EXPECT_EQ(route("other", "get_button_config").payload, R"("config")");
  const auto unknown = route("main", "no_such_command");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.payload, "command no_such_command not found");
  EXPECT_EQ(reached_, (std::vector<std::string>{"app get_button_config", "app no_such_command"}));
}

// Calls missing from the window's permission set are refused with command_not_allowed text before
// any handler runs. This includes a call the window plugin would accept and the permitted name
// sent from another window, so only the permitted call reaches a handler.
TEST_F(InvokeRouting, ShellCommandsNeedTheWindowsPermission) {
  EXPECT_TRUE(route("main", "plugin:keep-screen-on|keep_screen_on").ok);

  for (const auto& [window, name] : std::vector<std::pair<std::string, std::string>>{
           {"main", "plugin:window|set_size"},
           {"other", "plugin:keep-screen-on|keep_screen_on"},
           {"main", "plugin:keep-screen-on|keep_screen_off"},
       }) {
    SCOPED_TRACE(window + " " + name);
    const auto refused = route(window, name);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, command_not_allowed(name, window));
  }
  EXPECT_EQ(reached_, std::vector<std::string>{"plugin keep_screen_on"});
}

// A permitted call is answered "not found" when no plugin of that name exists or the plugin
// declines the name.
TEST_F(InvokeRouting, PermittedCallsThatNoPluginTakesAreNotFound) {
  router_.permissions["main"].insert("plugin:missing|anything");
  router_.permissions["main"].insert("plugin:keep-screen-on|other");
  EXPECT_EQ(route("main", "plugin:missing|anything").payload, "command plugin:missing|anything not found");
  EXPECT_EQ(route("main", "plugin:keep-screen-on|other").payload, "command plugin:keep-screen-on|other not found");
}

// Each of the three stored files must decompress to its source file and be smaller than it. key +
// 1 skips the leading slash to form the relative path.
TEST(EmbeddedController, StoredFilesDecompressToThePageSources) {
  const auto frontend = desktop::embedded_controller_files();
  ASSERT_EQ(frontend.files.size(), 3u);
  for (const char* key : {"/index.html", "/main.js", "/app-icon.svg"}) {
    SCOPED_TRACE(key);
    const auto stored = frontend.files.find(key);
    ASSERT_NE(stored, frontend.files.end());
    std::ifstream source(fs::path(TESSALY_CONTROLLER_DIR) / (key + 1), std::ios::binary);
    const std::string plain{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
    const auto decoded = brotli_decompress(stored->second);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, plain);
    EXPECT_LT(stored->second.size(), plain.size());
  }
  // The length 53 is the 8 characters of 'sha256-, the 44 base64 characters of a 32-byte digest,
  // and the closing quote.
  EXPECT_EQ(frontend.script_hash.size(), 53u);
  EXPECT_TRUE(frontend.script_hash.starts_with("'sha256-") && frontend.script_hash.ends_with("'"));
}

// A stream cut in half, a stream with a byte added and plain text must all fail to decompress.
TEST(EmbeddedController, DamagedStreamsAreRefused) {
  const auto stored = desktop::embedded_controller_files().files.at("/main.js");
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)));
  EXPECT_FALSE(brotli_decompress(std::string(stored) + "x"));
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(WindowIcon, IsA512SquareOfRgbaPixels) {
  const auto icon = desktop::embedded_window_icon();
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  // A 512 by 512 image at 4 bytes per pixel is 1,048,576 bytes.
  EXPECT_EQ(icon.rgba.size(), 1'048'576u);
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves the old value, if any, before replacing it. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An XDG variable counts only when it is absolute. A relative, empty or unset one falls back to
// HOME, under .local/share for data and .cache for cache.
TEST(DataDir, XdgDirectoriesCountOnlyWhenAbsolute) {
  struct Case {
    const char* variable;
    Result<fs::path> (*dir)(std::string_view identifier);
    const char* xdg;
    Result<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", app_data_dir, "/srv/data", fs::path("/srv/data/com.tessaly.server")},
      {"XDG_DATA_HOME", app_data_dir, "relative/data", fs::path("/home/ann/.local/share/com.tessaly.server")},
      {"XDG_DATA_HOME", app_data_dir, "", fs::path("/home/ann/.local/share/com.tessaly.server")},
      {"XDG_DATA_HOME", app_data_dir, nullptr, fs::path("/home/ann/.local/share/com.tessaly.server")},
      {"XDG_CACHE_HOME", app_cache_dir, "/srv/cache", fs::path("/srv/cache/com.tessaly.server")},
      {"XDG_CACHE_HOME", app_cache_dir, "cache", fs::path("/home/ann/.cache/com.tessaly.server")},
      {"XDG_CACHE_HOME", app_cache_dir, nullptr, fs::path("/home/ann/.cache/com.tessaly.server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.variable, c.xdg ? c.xdg : "(unset)"));
    ScopedEnv xdg(c.variable, c.xdg);
    // HOME is fixed so the fallback paths are predictable. The ScopedEnv objects are destroyed in
    // reverse order, restoring HOME first.
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(c.dir(desktop::build_app_context({}).identifier), c.expected);
  }
}

// Relative and empty XDG variables are unset, while the absolute one is kept.
TEST(DataDir, RelativeXdgDirectoriesLeaveTheEnvironment) {
  ScopedEnv data("XDG_DATA_HOME", "data");
  ScopedEnv config("XDG_CONFIG_HOME", "/srv/config");
  ScopedEnv state("XDG_STATE_HOME", "");
  ScopedEnv cache("XDG_CACHE_HOME", "./cache");
  drop_relative_xdg_dirs();
  EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
  EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/srv/config");
  EXPECT_EQ(std::getenv("XDG_STATE_HOME"), nullptr);
  EXPECT_EQ(std::getenv("XDG_CACHE_HOME"), nullptr);
}

}  // namespace
}  // namespace tessaly::desktop::shell
