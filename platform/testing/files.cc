/*
 * Small file helpers for tests, which report trouble through an empty result, a zero or a failed
 * expectation.
 */
#include "platform/testing/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::test_support {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // When the file did not open, nothing is inserted and the text stays empty.
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& path, std::string_view text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so there is no folder to create.
  if (!parent.empty())
    std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

unsigned mode_of(const std::string& path) {
  struct stat st;
  // The mask drops the file type: 0100644 gives 0644.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace platform::test_support
