// The one JSON line on standard output that tells the calling program how the build ended:
//   {"success":[FILES,"INDEX_DIR"],"error":null}  or  {"success":null,"error":"MESSAGE"}
// Compact, both keys always present in this order, exactly one of them null. Strings escape '"',
// '\', \b \t \n \f \r and every other byte below 0x20 as \u00xx; all else is written as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace dovra::tool {

// What a successful build run returns.
struct BuildResult {
  uint64_t indexed_files = 0;
  std::string index_dir;
};

struct BuildOutcome {
  std::optional<std::pair<uint64_t, std::string>> success;
  std::optional<std::string> error;
};

// The outcome of a build run. A failure carries the outermost error's message alone, made valid
// UTF-8 (it may hold raw path bytes). An index directory path that is not valid UTF-8 is an
// internal stop: the line could not name it.
BuildOutcome make_build_outcome(const common::Result<BuildResult>& result);

// The line for standard error that goes with a failed build: "error: ", the whole chain of
// causes (outermost first, joined by ": ", made valid UTF-8) and a line feed.
std::string error_chain_line(const common::Error& error);

// The line's JSON text, without the line feed.
std::string serialize_build_outcome(const BuildOutcome& outcome);

// Writes the line and its line feed to standard output in one write; a failed write is an
// internal stop.
void write_result_line(const BuildOutcome& outcome);

}  // namespace dovra::tool
