// The fixture of the proxy's end-to-end tests: a proxy under test per test, its decisions logged
// in a fresh folder, and, for the suites that need one, a real origin server per suite.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/proxy/testing/proxy_fixture.h"

namespace sandbox::proxy::testing {

// The proxy allows every destination but those in `deny` (the suite's choice).
class ProxyTest : public ::testing::Test {
 protected:
  explicit ProxyTest(std::vector<std::string> deny) : deny_(std::move(deny)) {}

  void SetUp() override {
    log_dir_ = make_temp_dir();
    proxy_ = std::make_unique<ProxyUnderTest>(
        policy_json("allow", {}, deny_, (log_dir_ / "decisions.jsonl")));
  }
  void TearDown() override {
    // A sanitizer build of the proxy reports what it found on its standard error.
    EXPECT_THAT(proxy_->stderr_text(), ::testing::Not(::testing::HasSubstr("Sanitizer")));
    proxy_.reset();
    std::filesystem::remove_all(log_dir_);
  }

  std::vector<std::string> log_lines() const { return read_lines(log_dir_ / "decisions.jsonl"); }

  std::filesystem::path log_dir_;
  std::unique_ptr<ProxyUnderTest> proxy_;

 private:
  std::vector<std::string> deny_;
};

// The same with the test origin server, started once for the whole suite.
class ProxyWithOriginTest : public ProxyTest {
 protected:
  using ProxyTest::ProxyTest;

  static void SetUpTestSuite() { origin_ = new OriginServer(); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }

  static inline OriginServer* origin_ = nullptr;
};

}  // namespace sandbox::proxy::testing
