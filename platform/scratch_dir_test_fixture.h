// A test fixture with a fresh scratch directory for each test, removed after it. The name holds
// the test's and the process's, so that tests run in parallel processes never share one.
#pragma once

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace platform {

class ScratchDirTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = testing::TempDir() + test->test_suite_name() + "_" + test->name() + "_" +
           std::to_string(::getpid());
    remove_all_quietly(dir_);
    ASSERT_TRUE(create_directories(dir_));
  }
  void TearDown() override { remove_all_quietly(dir_); }

  std::string dir_;
};

}  // namespace platform
