// The whole life of one dovractl process.
#pragma once

#include <span>
#include <string_view>

namespace dovra::tool {

// Reads the command line, runs the build and writes the result line (after the whole chain of
// causes on standard error when the build failed). Returns the exit status:
// 0 once the result line is written (whether the build succeeded or not), 0 after help, 2 after
// a usage error. Internal stops end the process with status 101 before this returns, SIGINT and
// SIGTERM with 128 + the signal's number, after the build's scratch directories are removed.
int tool_main(std::span<const std::string_view> args);

}  // namespace dovra::tool
