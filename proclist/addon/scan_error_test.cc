/*
 * Checks each way to a scan error's text: a real message, two kinds of empty message and no
 * standard exception at all.
 */
#include "proclist/addon/scan_error.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace proclist::addon {
namespace {

// An exception whose message is empty.
class Silent : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

TEST(ScanErrorText, IsNeverEmpty) {
  const std::runtime_error with_message("cannot list processes");
  const std::runtime_error empty_message("");
  // Unlike `empty_message`, this overrides `what()` itself, so the rule is shown to rest on the
  // text and not on the exception's type.
  const Silent silent;
  EXPECT_EQ(scan_error_text(&with_message), "cannot list processes");
  EXPECT_EQ(scan_error_text(&empty_message),
            "zember_proclist_scan_async: scan failed without a message");
  EXPECT_EQ(scan_error_text(&silent), "zember_proclist_scan_async: scan failed without a message");
  EXPECT_EQ(scan_error_text(nullptr), "zember_proclist_scan_async: unknown error");
}

}  // namespace
}  // namespace proclist::addon
