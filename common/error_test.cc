/*
 * Checks how errors nest and how a Result holds either outcome.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Error, ContextWrapsCauseAndChainsOutermostFirst) {
  Error inner = Error::from_errno(ENOENT);
  EXPECT_EQ(inner.os_error(), ENOENT);
  // Builds three levels. `inner` is passed by copy, so its message can still be read below.
  Error outer = Error("failed to open spill file: /x", inner).context("failed to finalize index");
  EXPECT_EQ(outer.message(), "failed to finalize index");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to open spill file: /x");
  // The errno value stays with the innermost error; a wrapper reports 0.
  EXPECT_EQ(outer.os_error(), 0);
  EXPECT_EQ(outer.chain(),
            "failed to finalize index: failed to open spill file: /x: " + inner.message());
}

TEST(Error, ResultCarriesEitherValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
}

}  // namespace
}  // namespace common
