/*
 * Starts the proxy child and turns the first line of its output into ports or a ProxyError.
 * launch_proxy_process gives the child the write end of a pipe, and a detached thread running
 * forward_proxy_output reads the other end and passes one message through a StartupChannel. The
 * launching thread waits for that message until a deadline and hands the line to
 * read_handshake_line. The thread is needed because the pipe read itself has no time limit. On the
 * child's side, follow_launching_runner reads back the process id that child_environment_entries
 * put into its environment.
 */
#include "sandbox/runner/proxy_launcher.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "sandbox/policy/pages.h"
#include "sandbox/policy/unicode_text.h"

namespace sandbox::runner {
namespace {

using policy::ProxyError;
using policy::ProxyErrorKind;

constexpr size_t kReadBufferBytes = 8192;

std::unexpected<ProxyError> startup_error(std::string message) {
  return std::unexpected(ProxyError{ProxyErrorKind::kStartup, std::move(message)});
}

// The words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // The words are views into `text`, which has to outlive them.
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Start of the open word, or -1 between words. In "80  90" the first space closes the word at 0,
  // the second finds none open, and '9' opens the next at 4.
  int32_t word_start = -1;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    // Advances `i` past one character. Malformed bytes give a negative `c`, which counts as part
    // of a word.
    U8_NEXT(bytes, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start >= 0) {
      words.push_back(
          text.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = at;
    }
  }
  if (word_start >= 0)
    words.push_back(text.substr(static_cast<size_t>(word_start)));
  return words;
}

// A decimal port: an optional '+', then digits.
std::expected<uint16_t, std::string> parse_port(std::string_view word) {
  if (word.empty())
    return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = word;
  if (digits.front() == '+')
    digits.remove_prefix(1);
  if (digits.empty())
    return std::unexpected("invalid digit found in string");
  uint32_t value = 0;
  // Once the value passes 65535 it stops growing, so it cannot overflow, but the remaining
  // characters are still checked: "99999" is too large, while "99999x" is an invalid digit.
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::unexpected("invalid digit found in string");
    if (!too_large)
      value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535)
      too_large = true;
  }
  if (too_large)
    return std::unexpected("number too large to fit in target type");
  return static_cast<uint16_t>(value);
}

// Ends a child whose start failed, and collects its exit status.
void discard(platform::Process& process) {
  // Terminated first, as waiting for a child that is still running could block.
  process.terminate();
  (void)process.wait();
}

// The runner's environment with the session id and the runner's id set (an existing session id
// variable replaced, its name compared without regard to case as on Windows).
std::vector<std::string> child_environment_entries(std::string_view session_id) {
  std::vector<std::string> entries;
  const std::string_view session_name = kSessionIdVariable;
  const std::string_view runner_name = kRunnerIdVariable;
  for (std::string& entry : platform::environment_entries()) {
    // The search starts at index 1 so that a name with a leading '=', such as "=C:" on Windows, is
    // kept whole.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=', 1));
    // Old values are dropped so that the entries added below are the only ones with these names.
    if (common::ascii_iequals(name, session_name) || name == runner_name)
      continue;
    entries.push_back(std::move(entry));
  }
  entries.push_back(std::string(session_name) + "=" + std::string(session_id));
  entries.push_back(std::string(runner_name) + "=" + std::to_string(platform::process_id()));
  return entries;
}

}  // namespace

std::expected<ProxyPorts, ProxyError> read_handshake_line(std::string_view line) {
  const std::string_view trimmed = policy::trim_unicode_space(line);
  if (trimmed.starts_with("OK ")) {
    const std::vector<std::string_view> words =
        split_white_space(policy::trim_unicode_space(trimmed.substr(3)));
    if (words.empty())
      return startup_error("proxy startup handshake failed");
    ProxyPorts ports;
    // "OK 8080 1080" gives http_port 8080 and socks_port 1080. A bad second word fails the whole
    // handshake and does not count as a missing SOCKS port.
    auto http = parse_port(words[0]);
    if (!http)
      return startup_error(http.error());
    ports.http_port = *http;
    if (words.size() >= 2) {
      auto socks = parse_port(words[1]);
      if (!socks)
        return startup_error(socks.error());
      ports.socks_port = *socks;
    }
    return ports;
  }
  if (trimmed.size() > 3 && trimmed.starts_with("ERR "))
    return startup_error(policy::sanitize_label(trimmed.substr(4)));
  return startup_error("proxy startup handshake failed");
}

void forward_proxy_output(platform::File read_end, StartupChannel<StartupMessage>::Sender sender) {
  std::string line;
  std::byte buffer[kReadBufferBytes];
  for (;;) {
    auto n = read_end.read_some(buffer);  // an interrupted read is repeated inside
    if (!n) {
      sender.send(std::unexpected(platform::os_error_text(n.error().os_error())));
      return;
    }
    if (*n == 0)
      break;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer), *n);
    const size_t feed = chunk.find('\n');
    // A line may arrive in several chunks, so the loop appends until a line feed; whatever follows
    // it in the chunk is dropped.
    line.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
    if (feed != std::string_view::npos)
      break;
  }
  // Checked on the collected line, not per chunk, since a chunk may end in the middle of a
  // character. Output that ends without a line feed is sent as it stands.
  if (!common::is_valid_utf8(line))
    sender.send(std::unexpected(std::string("stream did not contain valid UTF-8")));
  else
    sender.send(std::move(line));
  // read_end closes here: the child's later output has no reader.
}

std::expected<ProxyChild, ProxyError> launch_proxy_process(const std::string& program,
                                                           std::vector<std::string> arguments,
                                                           std::string_view session_id,
                                                           std::chrono::milliseconds timeout) {
  auto pipe = platform::create_pipe();
  if (!pipe)
    return startup_error(platform::os_error_text(pipe.error().os_error()));

  platform::SpawnRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.environment = child_environment_entries(session_id);
  request.input = platform::ChildStream::null_device();
  request.output = platform::ChildStream::from(pipe->write_end);
  request.error = platform::environment_variable("SBX_DEBUG")
                      ? platform::ChildStream::inherit()
                      : platform::ChildStream::null_device();
  auto process = platform::Process::spawn(request);
  // The child holds the only write end from now on, so that its end closes the pipe.
  pipe->write_end = platform::File();
  if (!process)
    return startup_error(platform::os_error_text(process.error().os_error()));

  // The thread owns its channel end and the pipe's read end, so it can outlive this call after a
  // timeout without touching its locals.
  auto [sender, receiver] = StartupChannel<StartupMessage>::open();
  try {
    std::thread(forward_proxy_output, std::move(pipe->read_end), std::move(sender)).detach();
  } catch (const std::system_error& error) {
    // The child is already running at this point and would otherwise be left behind.
    discard(*process);
    return startup_error(platform::os_error_text(error.code().value()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<StartupMessage> message = receiver.receive_until(deadline);

  // Three layers: no message means the deadline passed, a message holding an error means the read
  // failed, and otherwise the line itself decides.
  std::expected<ProxyPorts, ProxyError> ports = !message    ? startup_error("proxy startup timeout")
                                                : !*message ? startup_error(message->error())
                                                            : read_handshake_line(**message);
  if (!ports) {
    discard(*process);
    return std::unexpected(ports.error());
  }
  return ProxyChild{std::move(*process), *ports};
}

std::expected<ProxyChild, ProxyError> launch_proxy_child(std::string_view policy_json,
                                                         std::string_view session_id) {
  auto executable = platform::current_executable_path();
  if (!executable) {
    return std::unexpected(
        ProxyError{ProxyErrorKind::kIo, platform::os_error_text(executable.error().os_error())});
  }
  // The argument list begins with the program's own path, as argv[0].
  return launch_proxy_process(
      *executable, {*executable, "--run-proxy", "--policy-json", std::string(policy_json)},
      session_id, kProxyStartupTimeout);
}

common::Status follow_launching_runner() {
  const std::optional<std::string> value = platform::environment_variable(kRunnerIdVariable);
  if (!value)
    return {};
  uint32_t runner_id = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, runner_id);
  // The whole value has to be a number: "123x" stops before the end, an oversized number sets
  // `error`, and 0 is rejected separately.
  if (error != std::errc() || stop != end || runner_id == 0)
    return {};  // not a process id of ours: nothing to follow
  return platform::end_with_parent(runner_id);
}

}  // namespace sandbox::runner
