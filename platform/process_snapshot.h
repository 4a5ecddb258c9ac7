// A snapshot of the machine's processes, and the figures of one process. process_snapshot.cc is
// the Linux implementation.
//
// The shape follows the two steps Windows needs: a snapshot that lists every process with its
// parent id and executable name (Toolhelp), and opening one process to read its CPU time and
// working set. On Linux /proc/<pid>/stat holds all of it, so the snapshot is one pass over /proc
// that reads each process's stat file once and hands its figures over with the entry; opening a
// process reads its stat file alone. A process that ends after the snapshot therefore keeps the
// figures it had when the snapshot read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace platform {

// CPU time and memory of one process.
struct ProcessUsage {
  uint64_t cpu_time_ms = 0;  // user plus system time, whole milliseconds
  uint64_t memory_mib = 0;   // resident set (the working set on Windows), whole MiB
};

// One process as a snapshot lists it.
struct SnapshotProcess {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // Executable name without a path, UTF-8 with U+FFFD where the system's name is not; empty
  // when the system gives none. Valid only during the visit.
  std::string_view name;
  // The figures, where the snapshot reads them with the entry (Linux); empty where only
  // opening the process gives them (Windows).
  std::optional<ProcessUsage> usage;
};

using ProcessVisitor = std::function<void(const SnapshotProcess&)>;

// Takes a fresh snapshot and calls `visit` for each process, in the snapshot's order, never for
// pid 0. Gives false when no snapshot can be had or it lists no process. A process that ends
// while the snapshot is taken, or whose entry cannot be read, is missing from it. An exception
// from `visit` leaves this function after the snapshot's resources are released.
bool visit_process_snapshot(const ProcessVisitor& visit);

// Opens one process and reads its figures; nullopt when it cannot be opened (it has ended, or
// access is refused). A figure that cannot be read stays 0.
std::optional<ProcessUsage> read_process_usage(uint32_t pid);

}  // namespace platform
