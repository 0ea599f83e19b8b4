/*
 * Lowers the soft RLIMIT_NOFILE to 64 so the change is visible, checks that raise_open_file_limit
 * lifts it to the hard limit and leaves the hard limit alone, then puts the original limits back.
 */
#include "app/src/server/open_file_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

TEST(OpenFileLimit, SoftLimitIsLiftedToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  tessaly::host_server::raise_open_file_limit();

  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);
  EXPECT_EQ(raised.rlim_max, original.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
