#include "whole_file.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name in the directory -> content

Files files_in(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = testing::read_all(entry.path());
  }
  return files;
}

// Lets no write take a file past `bytes`, the way a full disk stops one part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::optional<rlim_t> bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    if (!bytes) return;
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = *bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    if (previous_handler_ != SIG_ERR) std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_ERR;
};

struct WholeFileCase {
  const char* name;
  AtPath at_path;
  Files before;
  std::optional<rlim_t> size_limit;
  std::optional<std::string> error;
  Files after;
};

void PrintTo(const WholeFileCase& c, std::ostream* out) { *out << c.name; }

class WholeFileWrite : public ::testing::TestWithParam<WholeFileCase> {};

TEST_P(WholeFileWrite, LeavesTheOldContentOrTheNewAndNothingBeside) {
  const auto& c = GetParam();
  testing::TempDir dir;
  for (const auto& [name, content] : c.before) std::ofstream(dir.path() / name, std::ios::binary) << content;

  Result<void> written;
  {
    FileSizeLimit limit(c.size_limit);
    written = write_whole_file(dir.path() / "settings", "the new content", 0600, c.at_path);
  }

  if (c.error) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), *c.error);
  } else {
    EXPECT_TRUE(written) << written.error();
  }
  EXPECT_EQ(files_in(dir.path()), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFileWrite,
    ::testing::Values(
        WholeFileCase{"replace_creates", AtPath::replace, {}, {}, {}, {{"settings", "the new content"}}},
        WholeFileCase{"replace_replaces",
                      AtPath::replace,
                      {{"settings", "old"}},
                      {},
                      {},
                      {{"settings", "the new content"}}},
        WholeFileCase{"keep_creates", AtPath::keep, {}, {}, {}, {{"settings", "the new content"}}},
        WholeFileCase{"keep_keeps", AtPath::keep, {{"settings", "old"}}, {}, "File exists", {{"settings", "old"}}},
        // What a killed write left under the temporary name is emptied and
        // used again, so leftovers never pile up, and never becomes the file.
        WholeFileCase{"leftover_taken_again",
                      AtPath::replace,
                      {{"settings", "old"}, {"settings.tmp", "the n"}},
                      {},
                      {},
                      {{"settings", "the new content"}}},
        // A write stopped part-way, as on a full disk.
        WholeFileCase{"stopped_write_replace",
                      AtPath::replace,
                      {{"settings", "old"}},
                      5,
                      "File too large",
                      {{"settings", "old"}}},
        WholeFileCase{"stopped_write_keep", AtPath::keep, {}, 5, "File too large", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A temporary name that another writer holds at this moment is passed over,
// and what it holds there is left alone.
TEST(WholeFileWrite, PassesOverATemporaryNameInUse) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "settings.tmp", std::ios::binary) << "the other";
  const int held = ::open((dir.path() / "settings.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto written = write_whole_file(dir.path() / "settings", "the new content", 0600, AtPath::replace);
  ::close(held);
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(files_in(dir.path()), (Files{{"settings", "the new content"}, {"settings.tmp", "the other"}}));
}

// What a write killed at any moment left beside the file goes; the file, a
// name in use, a link placed at a temporary name and names of other files stay.
TEST(RemoveLeftoverTemporaries, RemovesOnlyTheNewFilesOfKilledWrites) {
  testing::TempDir dir;
  const auto settings = dir.path() / "settings";
  std::ofstream(settings, std::ios::binary) << "the content";
  // Killed after taking the name: the same file under both names.
  fs::create_hard_link(settings, dir.path() / "settings.tmp");
  // Killed part-way through its content, while another copy of the program wrote.
  std::ofstream(dir.path() / "settings.tmp3", std::ios::binary) << "the n";
  std::ofstream(dir.path() / "settings.tmp1", std::ios::binary) << "in use";
  std::ofstream(dir.path() / "outside", std::ios::binary) << "not ours";
  fs::create_symlink(dir.path() / "outside", dir.path() / "settings.tmp2");
  std::ofstream(dir.path() / "settings.tmp.bak", std::ios::binary) << "the user's";
  const int held = ::open((dir.path() / "settings.tmp1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  remove_leftover_temporaries(settings);
  ::close(held);

  EXPECT_EQ(files_in(dir.path()), (Files{{"settings", "the content"},
                                         {"settings.tmp1", "in use"},
                                         {"settings.tmp2", "not ours"},
                                         {"outside", "not ours"},
                                         {"settings.tmp.bak", "the user's"}}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "settings.tmp2"));
}

TEST(WholeFileMode, IsTheGivenModeLessTheCreationMask) {
  testing::TempDir dir;
  const auto old_mask = ::umask(027);
  ASSERT_TRUE(write_whole_file(dir.path() / "shared", "x", 0666, AtPath::replace));
  ASSERT_TRUE(write_whole_file(dir.path() / "private", "x", 0600, AtPath::keep));
  ::umask(old_mask);
  const auto mode = [&](const char* name) { return fs::status(dir.path() / name).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode("shared"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(mode("private"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tessaly
