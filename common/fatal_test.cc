/*
 * Checks in a child process that a fatal stop prints, cleans up and sets the exit status.
 */
#include "common/fatal.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(FatalDeathTest, StopsWithStatus101AndRunsCleanups) {
  EXPECT_EXIT(
      {
        FatalCleanup cleanup([] { std::fputs("cleanup ran\n", stderr); });
        std::thread([] { fatal("key should exist in map"); }).join();
      },
      testing::ExitedWithCode(kFatalExitStatus), "internal error: key should exist in map\ncleanup ran");
}

}  // namespace
}  // namespace common
