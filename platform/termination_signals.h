// Requests to end the process from outside: SIGINT (Ctrl-C) and SIGTERM. A handler of this
// program's own runs on a thread that waits for them, rather than in a signal handler, so that it
// may do real work (remove directories, take locks) before it ends the process. A Win32 form
// would do the same from a console control handler, which the system runs on a thread of its
// own.
#pragma once

#include <functional>

#include "common/error.h"

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts from now on,
// and starts a thread that waits for them and calls `on_signal` with the signal's number;
// `on_signal` must end the process. Call it before any other thread is started. When the thread
// cannot be started, the signals are unblocked again and keep their default action.
common::Status handle_termination_signals(std::function<void(int)> on_signal);

}  // namespace platform
