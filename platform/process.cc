/*
 * Starts a child through posix_spawn, waits for it or kills it, and lets a child tie its own life
 * to its parent's. Spawning gathers signal settings, stream placement and the working directory in
 * one setup object, then passes the argument and environment texts as pointer arrays. The object
 * that comes back holds the process id and whether the child was reaped, and both are checked
 * before the id is used again.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

// posix_spawn's file actions and attributes, destroyed on every path.
class SpawnSetup {
 public:
  // The two results are kept apart because one call may fail where the other succeeded, and only
  // what was initialised may be destroyed.
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return actions_ok_ && attributes_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

// Returns 0 or an error number, as the posix_spawn functions do, rather than setting errno. An
// inherited stream needs no action: the child keeps this process's descriptor at `target`.
int place_stream(posix_spawn_file_actions_t* actions, const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::kInherit:
      return 0;
    case ChildStream::Kind::kNullDevice:
      return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::kFile:
      // The duplicate does not carry the close-on-exec flag, so even a file opened with that flag
      // reaches the child at `target`.
      return ::posix_spawn_file_actions_adddup2(actions, stream.file->native_handle(), target);
  }
  return EINVAL;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// closing null ends the array, as exec expects; an empty list gives just that null.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// The source is left with id -1, on which wait fails with ECHILD and terminate does nothing.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

// Assigning an object to itself keeps its values: exchange returns the old one, which is then
// written back.
Process& Process::operator=(Process&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  return *this;
}

common::Result<Process> Process::spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  if (!setup.ok())
    return common::fail_errno(ENOMEM);
  posix_spawn_file_actions_t* actions = setup.actions();
  posix_spawnattr_t* attributes = setup.attributes();

  // The child starts with no signal blocked and SIGPIPE at its default: this process ignores
  // SIGPIPE for itself, and an ignored signal would otherwise stay ignored in the child.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // From here the first error stays in `rc` and skips the remaining steps, so one check after them
  // covers all.
  int rc = ::posix_spawnattr_setsigmask(attributes, &empty);
  if (rc == 0)
    rc = ::posix_spawnattr_setsigdefault(attributes, &defaults);
  // The mask and the default set stored above take effect only when these flags are set.
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  if (rc == 0)
    rc = place_stream(actions, request.input, 0);
  if (rc == 0)
    rc = place_stream(actions, request.output, 1);
  if (rc == 0)
    rc = place_stream(actions, request.error, 2);
  // Last among the descriptor actions, so that the descriptors duplicated above are closed in
  // their old places.
  if (rc == 0)
    rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  // The change happens in the child; this process's own directory, which its threads share, is not
  // touched.
  if (rc == 0 && request.working_directory)
    rc = ::posix_spawn_file_actions_addchdir_np(actions, request.working_directory->c_str());
  if (rc != 0)
    return common::fail_errno(rc);

  std::vector<char*> argv = c_strings(request.arguments);
  std::vector<char*> envp = c_strings(request.environment);
  pid_t pid = -1;
  // A program name without a slash is searched for along PATH. The error comes back as the return
  // value, so `rc` is reported and not errno.
  rc = ::posix_spawnp(&pid, request.program.c_str(), actions, attributes, argv.data(), envp.data());
  if (rc != 0)
    return common::fail_errno(rc);
  return Process(pid);
}

common::Result<ExitStatus> Process::wait() {
  // waitpid would take -1 as any child and 0 as any in the process group, and so could reap a
  // child that belongs to another object.
  if (pid_ <= 0 || reaped_)
    return common::fail_errno(ECHILD);
  int status = 0;
  for (;;) {
    const pid_t rc = ::waitpid(pid_, &status, 0);
    if (rc == pid_)
      break;
    // A signal handled during the wait gives EINTR; the child is still running then, so the wait
    // starts again.
    if (rc < 0 && errno != EINTR)
      return common::fail_errno(errno);
  }
  reaped_ = true;
  // The number is a signal when the flag is true and an exit code when it is false: a child killed
  // by SIGKILL gives {true, 9}, one that exits with 9 gives {false, 9}.
  if (WIFSIGNALED(status))
    return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

void Process::terminate() noexcept {
  // Once reaped, the id may belong to an unrelated process, and kill takes -1 as every process it
  // may signal. A child that has ended but is not reaped keeps its id, so this cannot hit another.
  // The child still has to be waited for afterwards.
  if (pid_ > 0 && !reaped_)
    ::kill(pid_, SIGKILL);
}

// Runs in the child, with the id of the process that started it. An error from the second check
// leaves the caller running, so the caller has to end itself.
common::Status end_with_parent(uint32_t parent_id) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return common::fail_errno(errno);
  // The parent may have ended before the line above: the child then belongs to another process.
  if (static_cast<uint32_t>(::getppid()) != parent_id)
    return common::fail("the starting process has already ended");
  return {};
}

}  // namespace platform
