// Test support for the proxy's end-to-end tests: the proxy as a real child process, a real
// origin server, real clients (curl, node) and raw sockets, all on loopback and bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sandbox::proxy::testing {

// A child process with its standard output on a pipe and its standard error in a file.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& stderr_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output (without its line feed), or none at its end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything the child writes on standard output until it closes it.
  std::string read_all(std::chrono::milliseconds timeout);
  // The exit status once the child has ended (waits at most `timeout`; -1 if it has not).
  int wait(std::chrono::milliseconds timeout);
  bool running();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  int status_ = -1;
};

struct CommandResult {
  int status = -1;  // exit status, -1 when killed or timed out
  std::string out;
  std::string err;
};
// Runs a command to its end (killed after `timeout`).
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20),
                          const std::string& input = {});

// The proxy under test, started with a policy; its ports from the handshake line.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(const std::string& policy_json,
                          std::map<std::string, std::string> env = {});
  ~ProxyUnderTest();
  uint16_t http_port() const { return http_port_; }
  uint16_t socks_port() const { return socks_port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // Standard error so far.
  std::string stderr_text() const;
  ChildProcess& process() { return *process_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t http_port_ = 0;
  uint16_t socks_port_ = 0;
};

// A policy allowing everything except the networks and names in `deny`, logging decisions to
// `log_path`.
std::string policy_json(const std::string& default_action, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny, const std::string& log_path);
// The program that runs proxy mode.
std::string proxy_program();
// A fresh directory under the system's temporary folder, removed by the test's end.
std::filesystem::path make_temp_dir();

// The test origin server (testing/origin_server.py): echoes each request as JSON and serves a
// few special paths; see that file.
class OriginServer {
 public:
  OriginServer();
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

// Raw TCP client for hostile and malformed input.
class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  void send(std::string_view bytes);
  void shutdown_send();
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `text` has been seen `times` times (or the peer closes, or `timeout` passes).
  std::string read_until(std::string_view text, size_t times, std::chrono::milliseconds timeout);
  // Reads at least `n` bytes (fewer at close or time-out).
  std::string read_exactly(size_t n, std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Lines of a file (the decision log).
std::vector<std::string> read_lines(const std::filesystem::path& file);
// A loopback port where nothing listens.
uint16_t unused_port();
// Waits until `predicate` holds or `timeout` passes.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

}  // namespace sandbox::proxy::testing
