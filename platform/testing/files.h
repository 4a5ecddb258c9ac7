// Files in tests: whole-file reads and writes and permission bits, the small steps that tests of
// every program take around the code under test.
#pragma once

#include <string>
#include <string_view>

namespace platform::test_support {

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_text(const std::string& path);

// Writes `text` as the whole content of the file at `path`, creating missing parent folders; a
// failure fails the test.
void write_text(const std::string& path, std::string_view text);

// The permission bits (st_mode & 0777) of `path`; 0 when it does not exist.
unsigned mode_of(const std::string& path);

}  // namespace platform::test_support
