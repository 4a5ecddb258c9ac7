/*
 * Runs the proxy program as a child process and talks to it over loopback sockets. ChildProcess
 * owns a child's pid and the read end of its stdout; ProxyUnderTest and OriginServer each start
 * one and learn their ports from the first line it prints, so their constructors return only once
 * the child has announced itself. RawClient then exchanges plain bytes with such a port. Time
 * limits are turned into a fixed end point when a call starts, so data trickling in does not
 * extend them.
 */
#include "sandbox/proxy/testing/proxy_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sandbox::proxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait forever". Fractions are cut off:
// with 0.9 ms left the result is 0, and poll just looks once.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The pointers refer into `strings`, which must outlive the result and stay unchanged. The closing
// null is what exec-style calls need to find the end.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads from `fd` until it closes or `end`; false on time-out.
bool read_to_end(int fd, std::string& out, Clock::time_point end) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(end));
    // A failed poll is reported like a time-out.
    if (ready <= 0)
      return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Read errors other than EINTR count as closed, so a connection reset by the peer also gives
    // true.
    if (n <= 0)
      return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& stderr_file) {
  // Close-on-exec keeps both ends out of children; the dup2 onto descriptor 1 below yields a copy
  // without that flag, so the child keeps just its stdout.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string err_path = stderr_file.empty() ? "/dev/null" : stderr_file.string();
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string::npos)
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    // This marker value removes an inherited variable, whereas an empty string sets it to empty.
    if (value == "\x01unset")
      merged.erase(name);
    else
      merged[name] = value;
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged)
    env_strings.push_back(name + "=" + value);
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  auto c_env = c_strings(env_strings);
  // posix_spawnp returns the error number instead of setting errno, and looks for the program on
  // PATH when its name has no slash.
  const int rc = ::posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent's copy of the write end must be closed, or reads from the child's stdout would
  // never see its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // The destructor does not run when a constructor throws, so the read end is closed by hand.
  if (rc != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  stdout_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (stdout_fd_ >= 0)
    ::close(stdout_fd_);
}

// Text after the newline stays in `pending_` for the next call. At a time-out or the end of the
// output an unfinished line stays there too, and read_all can still return it.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0)
      return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string ChildProcess::read_all(std::chrono::milliseconds timeout) {
  // Starts with what read_line had already taken from the pipe, so no output is lost between the
  // two. After a time-out the result is whatever had arrived.
  std::string out = std::move(pending_);
  pending_.clear();
  read_to_end(stdout_fd_, out, Clock::now() + timeout);
  return out;
}

// Gives -1 both for a time-out and for a child ended by a signal; `pid_` tells them apart, as it
// turns -1 only once the child is reaped. Later calls then return the stored status.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0)
    return status_;
  const auto end = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid has no time-out, hence the polling every 10 ms. The clock is checked after it, so a
    // zero time-out still looks once.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A reaped pid may be reused by the system, so it must not be signalled or waited for again.
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (Clock::now() >= end)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() {
  if (pid_ < 0)
    return false;
  // The -1 alone could also mean death by signal; in that case wait has just reset `pid_`, and the
  // second test gives false.
  return wait(std::chrono::milliseconds(0)) == -1 && pid_ >= 0;
}

// SIGKILL cannot be caught, so the blocking waitpid that follows can collect the child and leave
// no zombie. `status_` is not updated.
void ChildProcess::kill() {
  if (pid_ < 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  CommandResult result;
  // A program that cannot be started is reported through `err`, not by an exception.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(in_pipe[1]);
    result.err = std::strerror(rc);
    return result;
  }
  // With no input the pipe is simply closed, so a child that reads stdin gets end of file at once.
  if (!input.empty())
    (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  const auto end = Clock::now() + timeout;
  // Both pipes at once, so a child that fills one cannot block.
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < end) {
    // poll skips a negative descriptor and sets its revents to 0, so a finished pipe drops out
    // while the indexes stay 0 for stdout and 1 for stderr.
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                   {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, remaining_ms(end)) <= 0)
      break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, whose read returns 0 and marks the
      // pipe as finished.
      if (p[i].revents == 0)
        continue;
      const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  // A pipe still open means the loop gave up early. Without the kill, waitpid would block until
  // the child ended by itself; a child killed here gives status -1.
  if (out_open || err_open)
    ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string proxy_program() {
  return ZEMBER_PROXY_PROGRAM;
}

// The pid and a random number keep test processes running side by side out of each other's
// directories.
std::filesystem::path make_temp_dir() {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() /
             ("proxy-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

ProxyUnderTest::ProxyUnderTest(const std::string& policy_json,
                               std::map<std::string, std::string> env)
    : dir_(make_temp_dir()) {
  // stderr goes to a file so that it can be quoted when the handshake fails and read at any time
  // through stderr_text.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{proxy_program(), "--run-proxy", "--policy-json", policy_json}, env,
      dir_ / "stderr.txt");
  auto line = process_->read_line(std::chrono::seconds(10));
  // rfind with position 0 matches only at the start of the line. "OK 8080 1080" passes, and the
  // text after the first three characters gives HTTP port 8080 and SOCKS port 1080.
  if (!line || line->rfind("OK ", 0) != 0)
    throw std::runtime_error("no handshake: " + line.value_or("<none>") + " " + stderr_text());
  std::istringstream in(line->substr(3));
  unsigned http = 0, socks = 0;
  in >> http >> socks;
  http_port_ = static_cast<uint16_t>(http);
  socks_port_ = static_cast<uint16_t>(socks);
}

ProxyUnderTest::~ProxyUnderTest() {
  // The proxy must be gone before its directory is, since it holds stderr.txt open there. Removal
  // errors are dropped because a destructor should not throw.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Strings are pasted in without JSON escaping, so callers must pass text free of quotes and
// backslashes. The items a and b become ["a","b"], and an empty list becomes [].
std::string policy_json(const std::string& default_action, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny, const std::string& log_path) {
  auto list = [](const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i)
      text += (i ? ",\"" : "\"") + items[i] + "\"";
    return text + "]";
  };
  std::string text = "{\"version\":1,\"default\":\"" + default_action +
                     "\",\"allow\":" + list(allow) + ",\"deny\":" + list(deny);
  if (!log_path.empty())
    text += ",\"logging\":{\"decisionLogPath\":\"" + log_path + "\"}";
  return text + "}";
}

// Reads the file afresh on each call, so the text can grow while the proxy runs; a missing file
// gives an empty string.
std::string ProxyUnderTest::stderr_text() const {
  std::ifstream in(dir_ / "stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

OriginServer::OriginServer() {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"python3", ZEMBER_PROXY_TESTING_DIR "/origin_server.py"},
      std::map<std::string, std::string>{}, std::filesystem::path());
  // The first line must be the port number alone or begin with it; std::stoi throws on other text.
  auto line = process_->read_line(std::chrono::seconds(10));
  if (!line)
    throw std::runtime_error("origin server did not start");
  port_ = static_cast<uint16_t>(std::stoi(*line));
}

RawClient::RawClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
}

RawClient::~RawClient() {
  if (fd_ >= 0)
    ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. Sending then stops silently, and the caller notices by what it
    // reads.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawClient::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::read_until_close(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  const bool ended = read_to_end(fd_, out, Clock::now() + timeout);
  if (closed != nullptr)
    *closed = ended;
  return out;
}

// Returns once `text` has been seen `times` times, possibly with further bytes after the last
// match. On a time-out or a closed connection it returns what it has, so callers must check the
// content.
std::string RawClient::read_until(std::string_view text, size_t times,
                                  std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = Clock::now() + timeout;
  auto count = [&] {
    size_t n = 0;
    // Searches all the collected text again each time, so a match split between two reads is
    // found. Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++n;
    return n;
  };
  while (count() < times) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0)
      break;
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0)
      break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string RawClient::read_exactly(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = Clock::now() + timeout;
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0)
      break;
    char buffer[4096];
    // Never asks for more than is missing, which leaves later bytes in the socket for the next
    // call. For n = 5000 the first read takes at most 4096 bytes, and after a full one the next
    // asks for 904.
    const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0)
      break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// A file that cannot be opened gives an empty list, and a last line without a newline still
// counts.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Binding with port 0 lets the system choose a free port, which getsockname then reads back. The
// socket is closed before returning, so the port is not reserved for the caller.
uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace sandbox::proxy::testing
