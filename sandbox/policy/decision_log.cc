// The decision logger: one per process, shared by every connection. Each record is built
// whole in memory and appended with a single write() on a descriptor opened with O_APPEND, so
// the runner and its proxy child, which append to the same file through descriptors of their
// own, never mix two records within a line. The lock only keeps the writers of one process in
// turn. Nothing here fails its caller: a log that cannot be opened is reported once and then
// stays off; a record that cannot be written is reported and dropped.
#include "sandbox/policy/decision_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "platform/std_streams.h"
#include "platform/system.h"
#include "sandbox/policy/decision_record.h"
#include "sandbox/policy/pages.h"

namespace sandbox::policy {
namespace {

struct Now {
  int64_t seconds;
  uint32_t nanoseconds;  // a multiple of 100: the resolution the log promises
};

Now now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec / 100 * 100)};
}

void report(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)platform::write_standard_error(text);
}

// The system's text for an error code, as the log's messages show it.
std::string os_error_text(int code) {
  return common::Error::from_errno(code).message() + " (os error " + std::to_string(code) + ")";
}

// The last component of `path` that names a file or folder ("." components and trailing
// separators ignored); none for a path ending in "..", or a root or "." alone.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      last = part;
    start = end + 1;
  }
  if (!last || *last == "..")
    return std::nullopt;
  return last;
}

}  // namespace

class DecisionLogger {
 public:
  DecisionLogger(std::string session_id, uint32_t pid, int fd)
      : session_id_(std::move(session_id)), pid_(pid), fd_(fd) {}
  ~DecisionLogger() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  DecisionLogger(const DecisionLogger&) = delete;
  DecisionLogger& operator=(const DecisionLogger&) = delete;

  bool has_file() const { return fd_ >= 0; }
  RecordContext context(std::string_view timestamp) const { return {timestamp, session_id_, pid_}; }

  void append(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (broken_) {
      report("sandbox: failed to acquire network decision log lock");
      return;
    }
    // A writer that leaves by an exception leaves the lock marked broken for those after it.
    const int exceptions = std::uncaught_exceptions();
    struct MarkIfUnwinding {
      bool& broken;
      int exceptions;
      ~MarkIfUnwinding() {
        if (std::uncaught_exceptions() > exceptions)
          broken = true;
      }
    } mark{broken_, exceptions};
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        report("sandbox: failed to write network decision log entry");
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  const std::string session_id_;
  const std::optional<uint32_t> pid_;
  const int fd_;  // -1: no file, every record is dropped
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

std::shared_ptr<DecisionLogger> open_decision_logger(std::optional<std::string> path,
                                                     std::string session_id) {
  const uint32_t pid = platform::process_id();
  if (!path)
    return std::make_shared<DecisionLogger>(std::move(session_id), pid, -1);
  // Append only, created private to the user when missing, never truncated, not inherited by
  // child processes; missing folders are not created.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int code = errno;
    const std::optional<std::string_view> name = file_name(*path);
    const std::string label = sanitize_label(
        name && common::is_valid_utf8(*name) ? *name : std::string_view("decision.log"));
    report("sandbox: network decision log unavailable (label=" + label + ", hash=" +
           sha256_hex(common::to_utf8_lossy(*path)) + ", err=" + os_error_text(code) + ")");
  }
  return std::make_shared<DecisionLogger>(std::move(session_id), pid, fd);
}

void log_decision(DecisionLogger& logger, std::string_view protocol, std::string_view host,
                  uint16_t port, std::span<const IpAddress> ips, Decision decision,
                  DecisionReason reason, std::optional<std::string> matched_rule) {
  if (!logger.has_file())
    return;
  const Now time = now();
  const std::string timestamp = rfc3339_utc(time.seconds, time.nanoseconds);
  logger.append(decision_record_line(logger.context(timestamp), protocol, host, port, ips, decision,
                                     reason, matched_rule));
}

void log_debug_event(DecisionLogger& logger, std::string message) {
  if (!logger.has_file())
    return;
  const Now time = now();
  const std::string timestamp = rfc3339_utc(time.seconds, time.nanoseconds);
  logger.append(debug_record_line(logger.context(timestamp), message));
}

std::string generate_session_id() {
  const Now time = now();
  const int64_t milliseconds =
      time.seconds < 0 ? 0 : time.seconds * 1000 + time.nanoseconds / 1'000'000;
  return "sbx-" + std::to_string(platform::process_id()) + "-" + std::to_string(milliseconds);
}

}  // namespace sandbox::policy
