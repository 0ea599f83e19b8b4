/*
 * Tests the env-file code: the fixed default template, the line parser, ensure_env_file, which
 * creates the file in a directory, and load_env_file, which copies entries from it into the
 * process environment. Parser cases are table-driven through parameterized tests and show that
 * parsing stops at the first bad line and reports its 1-based number. Creation tests run in a
 * temporary directory and check the file's bytes, its permissions and the exact log lines
 * captured. Loading tests set and clear real environment variables through ScopedVariables, and
 * check which kinds of file at .env are read at all.
 */
#include "env_file.hpp"

#include "env_template.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// getline splits on '\n' and yields no empty last piece after a trailing line feed, so a text
// ending in "\n" gives exactly one string per line; a '\r' would stay at the end of its line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Size, line count and final line together pin the template's exact text; the character check lets
// through only printable ASCII and line feeds.
TEST(DefaultEnvTemplate, HasTheFixedSize) {
  EXPECT_EQ(DEFAULT_ENV_TEMPLATE.size(), 5383u);
  EXPECT_EQ(std::count(DEFAULT_ENV_TEMPLATE.begin(), DEFAULT_ENV_TEMPLATE.end(), '\n'), 128);
  EXPECT_TRUE(DEFAULT_ENV_TEMPLATE.ends_with("\nTESSALY_LOG=info\n"));
  EXPECT_TRUE(std::all_of(DEFAULT_ENV_TEMPLATE.begin(), DEFAULT_ENV_TEMPLATE.end(), [](char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  })) << "ASCII only, no carriage returns or tabs";
}

TEST(DefaultEnvTemplate, LayoutOfBannersAndKeys) {
  const auto lines = lines_of(DEFAULT_ENV_TEMPLATE);
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines[0], "# WebRTC UDP Test Server Configuration");
  EXPECT_EQ(lines[1], "# All values have sensible defaults if not specified");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[124], "");

  // A rule line is "# " followed by 77 equals signs, 79 characters in all.
  const std::string rule = "# " + std::string(77, '=');
  std::vector<std::string> titles;
  std::vector<std::string> keys;
  // Each line is sorted into a banner, a live key line, a commented-out key, or plain comment and
  // blank lines, which are ignored.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line == rule) {
      // A banner is rule, title, rule, blank, and never the file's first lines.
      ASSERT_LT(i + 3, lines.size());
      EXPECT_EQ(lines[i + 2], rule);
      EXPECT_EQ(lines[i + 3], "");
      EXPECT_EQ(lines[i - 1], "") << "banner at line " << i + 1;
      titles.push_back(lines[i + 1]);
      // Skips the title and the closing rule; the loop's ++i then lands on the blank line, which
      // is neither key nor banner.
      i += 2;
    } else if (!line.empty() && line[0] != '#') {
      keys.push_back(line);
    } else if (line.starts_with("#") && !line.starts_with("# ") && line.find('=') != std::string::npos) {
      keys.push_back(line);  // a commented-out key
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "# PLATFORM CONFIGURATION (CRITICAL)",
                        "# SERVER CONFIGURATION (CRITICAL)",
                        "# NETWORK CONFIGURATION (ADVANCED)",
                        "# CONNECTION LIMITS (CRITICAL - MUST CONFIGURE BASED ON SERVER CAPACITY)",
                        "# ICE PORT RANGE (UDP)",
                        "# TIMEOUT CONFIGURATION (NICE TO HAVE - TUNE BASED ON NETWORK CONDITIONS)",
                        "# CLEANUP CONFIGURATION (NICE TO HAVE - TUNE FOR MEMORY MANAGEMENT)",
                        "# LOGGING",
                    }));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "PLATFORM_MODE=self",
                      "PORT=8080",
                      "STUN_PORT=3478",
                      "STUN_URL=auto",
                      "#NAT_1TO1_IP=",
                      "MAX_CONNECTIONS=500",
                      "MAX_CONNECTIONS_PER_IP=10",
                      "#ICE_PORT_MIN=",
                      "#ICE_PORT_MAX=",
                      "ICE_GATHERING_TIMEOUT_SECS=5",
                      "OVERALL_REQUEST_TIMEOUT_SECS=30",
                      "STALE_CONNECTION_AGE_SECS=120",
                      "PERIODIC_CLEANUP_INTERVAL_SECS=5",
                      "TESSALY_LOG=info",
                  }));
  // The file must end on the log-level comment, its default and the key itself.
  EXPECT_EQ(std::vector(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"# Log level: trace, debug, info, warn, error", "# Default: info",
                                      "TESSALY_LOG=info"}));
}

// Each string must appear verbatim, line feeds included, which ties every comment line to the key
// line it sits directly above.
TEST(DefaultEnvTemplate, DefaultLinesOfEachKey) {
  const auto text = std::string(DEFAULT_ENV_TEMPLATE);
  for (const char* line :
       {"# Default: self\nPLATFORM_MODE=self\n", "# Default: 8080\nPORT=8080\n",
        "# Default: 3478 (standard STUN port)\n",
        "# Default: auto (automatically detects this server's local IP - WORKS OFFLINE!)\n",
        "# Example: NAT_1TO1_IP=1.2.3.4\n# Default: Empty\n#NAT_1TO1_IP=\n", "# Default: 500\nMAX_CONNECTIONS=500\n",
        "# Default: 10\nMAX_CONNECTIONS_PER_IP=10\n",
        "# Default: Unlimited (OS-managed)\n#ICE_PORT_MIN=\n#ICE_PORT_MAX=\n",
        "# Default: 5\nICE_GATHERING_TIMEOUT_SECS=5\n", "# Default: 30\nOVERALL_REQUEST_TIMEOUT_SECS=30\n",
        "# Default: 120 (2 minutes)\nSTALE_CONNECTION_AGE_SECS=120\n",
        "# Default: 5\nPERIODIC_CLEANUP_INTERVAL_SECS=5\n", "# Platform mode: 'web' or 'self'\n",
        "# NAT 1-to-1 Mapping (SDP Mangling)\n", "# Examples:\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Commented-out keys give no entries: the 14 key lines found above minus the three starting with
// '#' leave these 11, in file order.
TEST(DefaultEnvTemplate, ReadsBackAsItsKeyLines) {
  const auto contents = parse_env_file(DEFAULT_ENV_TEMPLATE);
  EXPECT_EQ(contents.bad_line, std::nullopt);
  EXPECT_EQ(contents.entries, (std::vector<EnvEntry>{
                                  {"PLATFORM_MODE", "self"},
                                  {"PORT", "8080"},
                                  {"STUN_PORT", "3478"},
                                  {"STUN_URL", "auto"},
                                  {"MAX_CONNECTIONS", "500"},
                                  {"MAX_CONNECTIONS_PER_IP", "10"},
                                  {"ICE_GATHERING_TIMEOUT_SECS", "5"},
                                  {"OVERALL_REQUEST_TIMEOUT_SECS", "30"},
                                  {"STALE_CONNECTION_AGE_SECS", "120"},
                                  {"PERIODIC_CLEANUP_INTERVAL_SECS", "5"},
                                  {"TESSALY_LOG", "info"},
                              }));
}

// One parser case: name becomes the test's name, entries are those parsed before any bad line, and
// bad_line is the 1-based number of the first rejected line, or empty when none is.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<EnvEntry> entries;
  std::optional<std::size_t> bad_line;
};

class ParseEnvFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvFile, EntriesUpToFirstBadLine) {
  const auto& c = GetParam();
  const auto contents = parse_env_file(c.text);
  EXPECT_EQ(contents.entries, c.entries);
  EXPECT_EQ(contents.bad_line, c.bad_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEnvFile,
    ::testing::Values(
        ParseCase{"empty", "", {}, {}}, ParseCase{"comments_and_blanks", "# a=b\n\n   \n\t# c\n#D=1\n", {}, {}},
        ParseCase{"plain_entries", "A=1\nB_2.x=two words\nC=\n", {{"A", "1"}, {"B_2.x", "two words"}, {"C", ""}}, {}},
        ParseCase{"no_final_line_feed", "A=1", {{"A", "1"}}, {}},
        ParseCase{"carriage_returns", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
        ParseCase{"byte_order_mark_skipped",
                  "\xEF\xBB\xBF"
                  "A=1\n",
                  {{"A", "1"}},
                  {}},
        ParseCase{"byte_order_mark_only_at_start",
                  "A=1\n\xEF\xBB\xBF"
                  "B=2\n",
                  {{"A", "1"}},
                  2},
        ParseCase{"blanks_around_key_and_equals", "  A \t=  1  \n", {{"A", "1"}}, {}},
        ParseCase{"export_prefix",
                  "export A=1\nexport\tB=2\nexport=3\n",
                  {{"A", "1"}, {"B", "2"}, {"export", "3"}},
                  {}},
        ParseCase{"inline_comment",
                  "A=1 # one\nB=x#y\nC= #nothing\nD=#z\n",
                  {{"A", "1"}, {"B", "x#y"}, {"C", ""}, {"D", "#z"}},
                  {}},
        ParseCase{"single_quotes_are_literal",
                  "A='a \\n # \"b\"'\nB='' # c\n",
                  {{"A", "a \\n # \"b\""}, {"B", ""}},
                  {}},
        ParseCase{"double_quote_escapes",
                  R"(A="x\ny\"z\\w\t" # c)"
                  "\n",
                  {{"A", "x\ny\"z\\w\\t"}},
                  {}},
        ParseCase{"value_with_equals", "A=b=c\n", {{"A", "b=c"}}, {}},
        // The first bad line stops everything after it.
        ParseCase{"third_entry_bad", "A=1\nB=2\nnot a line\nD=4\n", {{"A", "1"}, {"B", "2"}}, 3},
        ParseCase{"missing_equals", "A\n", {}, 1}, ParseCase{"empty_key", "=1\n", {}, 1},
        ParseCase{"key_starts_with_digit", "1A=1\n", {}, 1}, ParseCase{"bad_key_character", "A-B=1\n", {}, 1},
        ParseCase{"unclosed_double_quote", "A=\"open\nB=2\n", {}, 1},
        ParseCase{"unclosed_single_quote", "A='open\n", {}, 1},
        ParseCase{"text_after_closing_quote", "A=\"x\" y\n", {}, 1},
        ParseCase{"not_utf8", "A=1\nB=\xff\nC=3\n", {{"A", "1"}}, 2}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

using testing::read_all;
using testing::TempDir;

// Writes the bytes without newline translation, then sets the permissions explicitly so the
// process umask does not decide them; the stream temporary is closed at the end of its statement,
// before the permissions change.
void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Keeps only the permission bits, so comparisons ignore any other bits status reports.
fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The new file must equal the template byte for byte, have mode 600, and the four INFO lines must
// come in this order.
TEST(EnsureEnvFile, WritesTemplateOwnerOnly) {
  TempDir dir;
  const auto path = dir.path() / ".env";
  testing::LogCapture capture;
  ensure_env_file(dir.path());

  EXPECT_EQ(read_all(path), DEFAULT_ENV_TEMPLATE);
  EXPECT_EQ(perms_of(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "INFO Config file '" + path.string() + "' not found, creating with default settings...",
                "INFO Created default config file: " + path.string(),
                "INFO Set file permissions to 600 (owner read/write only)",
                "INFO Please review and adjust settings for your environment.",
            }));
}

// Runs once with content and once with an empty file: an existing file, even an empty one, keeps
// its bytes and its mode 644, so a change to 600 would show, and nothing is logged.
TEST(EnsureEnvFile, PresentFileUntouchedAndSilent) {
  for (const std::string_view text : {std::string_view("MAX_CONNECTIONS=7\n"), std::string_view()}) {
    TempDir dir;
    const auto path = dir.path() / ".env";
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    write_file(path, text, mode);
    testing::LogCapture capture;
    ensure_env_file(dir.path());
    EXPECT_EQ(read_all(path), text);
    EXPECT_EQ(perms_of(path), mode);
    EXPECT_TRUE(capture.messages().empty());
  }
}

// A start killed between giving the template its name and removing the
// temporary one left both names on the same file: the next start removes that one.
TEST(EnsureEnvFile, RemovesTheTemporaryNameAKilledWriteLeftAndKeepsTheFile) {
  // The hard link makes ".env.tmp" and ".env" name one file; afterwards only ".env" names it,
  // shown by a link count of 1, with its contents unchanged.
  TempDir dir;
  const auto path = dir.path() / ".env";
  write_file(path, "MAX_CONNECTIONS=7\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_hard_link(path, dir.path() / ".env.tmp");
  testing::LogCapture capture;
  ensure_env_file(dir.path());
  // symlink_status looks at the name itself without following links, so any leftover entry under
  // that name would be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / ".env.tmp")));
  EXPECT_EQ(read_all(path), "MAX_CONNECTIONS=7\n");
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  EXPECT_TRUE(capture.messages().empty());
}

// The missing directory is not created; the failure is logged with the system's error text, and
// defaults are used instead.
TEST(EnsureEnvFile, MissingDirectoryWarnsAndWritesNothing) {
  TempDir dir;
  const auto missing = dir.path() / "absent";
  testing::LogCapture capture;
  ensure_env_file(missing);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "INFO Config file '" + (missing / ".env").string() + "' not found, creating with default settings...",
                "WARN Failed to create default config file: No such file or directory. Using hardcoded defaults.",
            }));
}

// A dangling link at .env counts as not found, yet creation through it fails with "File exists":
// no file appears at the link's target and the link stays as it was.
TEST(EnsureEnvFile, LinkToNowhereIsNotFollowed) {
  TempDir dir;
  const auto data_dir = dir.path() / "data";
  fs::create_directory(data_dir);
  const auto target = dir.path() / "outside";
  fs::create_symlink(target, data_dir / ".env");
  testing::LogCapture capture;
  ensure_env_file(data_dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(data_dir / ".env"));
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "INFO Config file '" + (data_dir / ".env").string() + "' not found, creating with default settings...",
                "WARN Failed to create default config file: File exists. Using hardcoded defaults.",
            }));
}

// Sets variables for one test and removes them afterwards.
class ScopedVariables {
 public:
  // Unsets every name on construction too, so a value inherited from the surrounding environment
  // cannot change the test; the destructor clears whatever the test set.
  explicit ScopedVariables(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  ~ScopedVariables() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Returns nullopt only when the variable is unset, so an empty value stays distinct from an absent
// one.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A variable already set keeps its value, even an empty one; only a variable that is unset, or
// whose value is not UTF-8, takes the file's value.
TEST(LoadEnvFile, EnvironmentWinsOverFile) {
  ScopedVariables vars({"TESSALY_T_SET", "TESSALY_T_NEW", "TESSALY_T_BROKEN", "TESSALY_T_EMPTY"});
  ::setenv("TESSALY_T_SET", "300", 1);
  ::setenv("TESSALY_T_BROKEN", "\xff", 1);
  ::setenv("TESSALY_T_EMPTY", "", 1);
  TempDir dir;
  write_file(dir.path() / ".env",
             "TESSALY_T_SET=200\nTESSALY_T_NEW=new\nTESSALY_T_BROKEN=fixed\nTESSALY_T_EMPTY=filled\n",
             fs::perms::owner_read | fs::perms::owner_write);

  load_env_file(dir.path());
  EXPECT_EQ(variable("TESSALY_T_SET"), "300");
  EXPECT_EQ(variable("TESSALY_T_NEW"), "new");
  EXPECT_EQ(variable("TESSALY_T_BROKEN"), "fixed");  // not UTF-8 counts as unset
  EXPECT_EQ(variable("TESSALY_T_EMPTY"), "");        // set to empty is still set
}

TEST(LoadEnvFile, StopsAtFirstBadLineAfterBom) {
  ScopedVariables vars({"TESSALY_T_A", "TESSALY_T_B", "TESSALY_T_D"});
  TempDir dir;
  write_file(dir.path() / ".env", "\xEF\xBB\xBFTESSALY_T_A=1\nTESSALY_T_B='two'\n%bad\nTESSALY_T_D=4\n",
             fs::perms::owner_read | fs::perms::owner_write);
  testing::LogCapture capture;
  load_env_file(dir.path());
  EXPECT_EQ(variable("TESSALY_T_A"), "1");
  EXPECT_EQ(variable("TESSALY_T_B"), "two");
  EXPECT_EQ(variable("TESSALY_T_D"), std::nullopt);
  EXPECT_TRUE(capture.messages().empty());
}

// A first line that sets the variable, padded with a comment to `size` bytes.
std::string padded_settings(std::size_t size) {
  // The setting line and '#' take 18 bytes; resizing to size - 1 pads with 'x' and the line feed
  // brings the total to size, e.g. 64 gives 18 + 45 + 1. Sizes below 19 would cut into the setting
  // line.
  std::string text = "TESSALY_T_READ=1\n#";
  text.resize(size - 1, 'x');
  return text + "\n";
}

// make builds the case's filesystem object; read tells whether load_env_file must have set the
// variable.
struct KindCase {
  std::string name;
  std::function<void(const fs::path& dir)> make;  // puts something at dir/.env
  bool read;
};

// GoogleTest uses this overload to print the parameter in failure messages, as just its name.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class LoadEnvFileKinds : public ::testing::TestWithParam<KindCase> {};

// Only the first line sets the variable, so its presence tells whether the file was read at all.
TEST_P(LoadEnvFileKinds, ReadsOnlyARegularFileOfAtMostOneMebibyte) {
  ScopedVariables vars({"TESSALY_T_READ"});
  TempDir dir;
  GetParam().make(dir.path());
  load_env_file(dir.path());
  EXPECT_EQ(variable("TESSALY_T_READ"), GetParam().read ? std::optional<std::string>("1") : std::nullopt);
}

// The boundary: a file of exactly this many bytes is read, and one byte more makes the whole file
// ignored, not partly read.
constexpr std::size_t kMebibyte = 1024 * 1024;
const auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// A link to a regular file is followed and read; a link to /dev/null, a device rather than a
// regular file, is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEnvFileKinds,
    ::testing::Values(
        KindCase{"one_mebibyte",
                 [](const fs::path& dir) { write_file(dir / ".env", padded_settings(kMebibyte), kOwnerOnly); }, true},
        KindCase{"one_byte_more",
                 [](const fs::path& dir) { write_file(dir / ".env", padded_settings(kMebibyte + 1), kOwnerOnly); },
                 false},
        KindCase{"link_to_a_regular_file",
                 [](const fs::path& dir) {
                   write_file(dir / "settings", padded_settings(64), kOwnerOnly);
                   fs::create_symlink(dir / "settings", dir / ".env");
                 },
                 true},
        KindCase{"link_to_a_device", [](const fs::path& dir) { fs::create_symlink("/dev/null", dir / ".env"); },
                 false}),
    [](const auto& info) { return info.param.name; });

// A reader that opened this FIFO would get the line and then block waiting for end of file while
// the writer keeps it open; the 10-second wait detects that, and closing the writer frees such a
// reader so the test ends either way.
TEST(LoadEnvFile, AFifoIsNeitherWaitedOnNorRead) {
  ScopedVariables vars({"TESSALY_T_READ"});
  TempDir dir;
  const auto path = dir.path() / ".env";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A writer that holds the pipe open with a line in it: a reader would get the line and then wait.
  const int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  const std::string line = "TESSALY_T_READ=1\n";
  ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));

  auto loading = std::async(std::launch::async, [&] { load_env_file(dir.path()); });
  const bool waited = loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout;
  ::close(writer);  // ends the wait of a reader, should there be one
  loading.wait();
  EXPECT_FALSE(waited);
  EXPECT_EQ(variable("TESSALY_T_READ"), std::nullopt);
}

// With no file there, nothing is logged at all.
TEST(LoadEnvFile, MissingFileIsSilent) {
  TempDir dir;
  testing::LogCapture capture;
  load_env_file(dir.path());
  EXPECT_TRUE(capture.messages().empty());
}

}  // namespace
}  // namespace tessaly
