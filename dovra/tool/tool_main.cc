#include "dovra/tool/tool_main.h"

#include "common/fatal.h"
#include "dovra/tool/build_run.h"
#include "dovra/tool/cli.h"
#include "dovra/tool/result_line.h"
#include "platform/std_streams.h"
#include "platform/termination_signals.h"

namespace dovra::tool {

int tool_main(std::span<const std::string_view> args) {
  platform::prepare_standard_streams();
  // Ctrl-C and SIGTERM remove the build's scratch directories (the registered cleanups) before
  // the process ends with 128 + the signal's number. Without the thread, they keep their default
  // action, and the next build removes what is left.
  (void)platform::handle_termination_signals(
      [](int signal) { common::exit_after_cleanups(128 + signal); });
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    auto written = exit->to_standard_output ? platform::write_standard_output(exit->text)
                                            : platform::write_standard_error(exit->text);
    if (!written)
      common::fatal("failed to print the command line's message: " + written.error().message());
    return exit->status;
  }
  BuildOutcome outcome;
  {
    auto result = run_build(std::get<Build>(parsed));
    outcome = make_build_outcome(result);
    // The result line names the outermost error only; standard error gets every cause.
    if (!result) {
      if (auto written = platform::write_standard_error(error_chain_line(result.error()));
          !written) {
        common::fatal("failed printing to stderr: " + written.error().message());
      }
    }
  }
  write_result_line(outcome);
  return 0;
}

}  // namespace dovra::tool
