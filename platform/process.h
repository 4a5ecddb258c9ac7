// Child processes: start one with an explicit argument list, environment, working directory and
// standard streams, wait for it, end it. process.cc is the POSIX implementation (posix_spawn); a
// Win32 one would quote the arguments into a command line and the entries into an environment
// block for CreateProcessW from the same request.
//
// Descriptors: the child receives descriptors 0, 1 and 2 as the request says and nothing else,
// whatever the parent holds open, so a pipe or log file of the parent never leaks into it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/file.h"

namespace platform {

// Where one standard stream of a child comes from.
struct ChildStream {
  enum class Kind { kInherit, kNullDevice, kFile };
  Kind kind = Kind::kInherit;
  const File* file = nullptr;  // kFile: the parent's file that the child gets in this place

  static ChildStream inherit() { return {}; }
  static ChildStream null_device() { return {Kind::kNullDevice, nullptr}; }
  static ChildStream from(const File& file) { return {Kind::kFile, &file}; }
};

struct SpawnRequest {
  // A name without '/' is looked up on the parent's PATH.
  std::string program;
  // The child's argument list, its program name first.
  std::vector<std::string> arguments;
  // "NAME=value" entries, in the order the child sees them.
  std::vector<std::string> environment;
  // None: the parent's.
  std::optional<std::string> working_directory;
  ChildStream input;
  ChildStream output;
  ChildStream error;
};

// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number when signaled

  // The status a shell reports for it: the exit code, or 128 plus the signal number.
  int shell_status() const { return signaled ? 128 + value : value; }
};

// A started child. Releasing it neither stops nor waits for the process: only terminate() ends
// it, and until wait() has seen it end the system keeps its exit status (and so its id, which
// therefore cannot name another process while this object can terminate it).
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() = default;

  // Fails with the system's error (os_error() holds its code, ENOENT for a program that does not
  // exist) when the process cannot be started; nothing runs then.
  static common::Result<Process> spawn(const SpawnRequest& request);

  bool valid() const { return pid_ > 0; }
  uint32_t id() const { return static_cast<uint32_t>(pid_); }

  // Blocks until the process has ended, without a time limit.
  common::Result<ExitStatus> wait();
  // Ends the process at once (it cannot catch this). A process that has ended already counts as
  // terminated; a failure is ignored.
  void terminate() noexcept;

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Called by a child early in its life: from now on the child is killed when the process that
// started it ends, however that ends. `parent_id` is the id of that process as it knew itself;
// fails when the child's parent is already another process (its starter has ended before this
// call), in which case the caller should end at once. On Linux the signal comes when the parent's
// thread that started the child ends: start such children from the main thread.
common::Status end_with_parent(uint32_t parent_id);

}  // namespace platform
