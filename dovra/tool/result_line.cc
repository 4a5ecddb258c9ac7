/*
 * Reduces a build's result to an outcome with one half set, serializes that by hand in a fixed key
 * order, and formats the full chain of causes separately for standard error.
 */
#include "dovra/tool/result_line.h"

#include "common/fatal.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "platform/std_streams.h"

namespace dovra::tool {

BuildOutcome make_build_outcome(const common::Result<BuildResult>& result) {
  BuildOutcome outcome;
  if (result) {
    // Unlike an error message, the path is not repaired: replaced bytes would name a different
    // directory.
    common::check(common::is_valid_utf8(result->index_dir),
                  "cannot serialize disk index path to JSON");
    outcome.success.emplace(result->indexed_files, result->index_dir);
  } else {
    outcome.error = common::to_utf8_lossy(result.error().message());
  }
  return outcome;
}

std::string error_chain_line(const common::Error& error) {
  return "error: " + common::to_utf8_lossy(error.chain()) + "\n";
}

std::string serialize_build_outcome(const BuildOutcome& outcome) {
  std::string out = "{\"success\":";
  // The two halves are tested independently, so having exactly one null relies on the outcome
  // being filled as make_build_outcome does it.
  if (outcome.success) {
    out += '[';
    out += std::to_string(outcome.success->first);
    out += ',';
    common::append_json_string(out, outcome.success->second);
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (outcome.error)
    common::append_json_string(out, *outcome.error);
  else
    out += "null";
  out += '}';
  return out;
}

void write_result_line(const BuildOutcome& outcome) {
  std::string line = serialize_build_outcome(outcome);
  line += '\n';
  auto written = platform::write_standard_output(line);
  if (!written)
    common::fatal("failed printing to stdout: " + written.error().message());
}

}  // namespace dovra::tool
