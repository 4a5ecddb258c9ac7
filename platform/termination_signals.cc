/*
 * Turns SIGINT and SIGTERM into plain function calls on a detached thread that loops on sigwait.
 */
#include "platform/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace platform {

common::Status handle_termination_signals(std::function<void(int)> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigset_t previous;
  // Blocking comes before the thread starts so that it inherits the mask; an unblocked signal
  // could take its default action instead of reaching sigwait.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, &previous); rc != 0)
    return common::fail_errno(rc);
  try {
    // Never joined: it waits until the process ends, or ends it.
    std::thread([signals, on_signal = std::move(on_signal)] {
      for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0)
          on_signal(signal);
      }
    }).detach();
  } catch (const std::system_error& error) {
    // Restoring the saved mask keeps a signal blocked if the caller had blocked it before.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return common::fail_errno(error.code().value());
  }
  return {};
}

}  // namespace platform
