#include "platform/temp_dir.h"

#include <cerrno>
#include <cstdio>

#include "common/utf8.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// xorshift64*: fast, and good enough for names that are checked for clashes anyway.
class ThreadRandom {
 public:
  ThreadRandom() : state_(random_u64() | 1) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Uniform in [0, n): rejects the top of the range that would favour small values.
  uint64_t below(uint64_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t x;
    do {
      x = next();
    } while (x >= limit);
    return x % n;
  }

 private:
  uint64_t state_;
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom random;
  return random;
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  char hex[16];
  while (!path.empty()) {
    const size_t len = common::utf8_sequence_length(path);
    const auto b0 = static_cast<unsigned char>(path[0]);
    if (len == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02x", b0);
      out += hex;
      path.remove_prefix(1);
      continue;
    }
    // The only control characters beyond ASCII, U+0080 to U+009F, are C2 80 to C2 9F.
    const bool c1_control = len == 2 && b0 == 0xC2 && static_cast<unsigned char>(path[1]) <= 0x9F;
    if (len == 1 && (b0 == '\\' || b0 == '"')) {
      out += '\\';
      out += static_cast<char>(b0);
    } else if (len == 1 && b0 == '\t') {
      out += "\\t";
    } else if (len == 1 && b0 == '\n') {
      out += "\\n";
    } else if (len == 1 && b0 == '\r') {
      out += "\\r";
    } else if ((len == 1 && (b0 < 0x20 || b0 == 0x7F)) || c1_control) {
      std::snprintf(hex, sizeof hex, "\\u{%x}",
                    c1_control ? static_cast<unsigned char>(path[1]) : b0);
      out += hex;
    } else {
      out.append(path.substr(0, len));
    }
    path.remove_prefix(len);
  }
  out += '"';
  return out;
}

common::Result<std::string> create_temp_directory(const std::string& base, std::string_view prefix,
                                                  size_t random_chars, uint32_t max_attempts) {
  return create_temp_directory(base, prefix, max_attempts, [random_chars] {
    ThreadRandom& random = thread_random();
    std::string suffix(random_chars, '\0');
    for (char& c : suffix)
      c = kNameChars[random.below(kNameChars.size())];
    return suffix;
  });
}

common::Result<std::string> create_temp_directory(const std::string& base, std::string_view prefix,
                                                  uint32_t max_attempts,
                                                  const std::function<std::string()>& next_suffix) {
  std::string name;
  for (uint32_t attempt = 0; attempt < max_attempts; ++attempt) {
    name.assign(prefix);
    name += next_suffix();
    std::string path = join_path(base, name);
    auto created = create_directory(path);
    if (created)
      return path;
    const int err = created.error().os_error();
    if (err == EEXIST || err == EADDRINUSE)
      continue;
    return common::fail(created.error().message() + " at path " + quote_path(path));
  }
  return common::fail("too many temporary files exist at path " + quote_path(base));
}

}  // namespace platform
