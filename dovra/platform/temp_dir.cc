/*
 * Creates directories under fresh random names and quotes paths for error messages. The overload
 * taking a character count only supplies a random suffix generator; the other one holds the loop
 * that draws a suffix, tries to create the directory and draws again on a clash. Its errors pass
 * the path through quote_path, so control characters and ill-formed bytes show up as escapes.
 */
#include "dovra/platform/temp_dir.h"

#include <cerrno>
#include <cstdio>

#include "dovra/platform/fs.h"
#include "dovra/platform/system.h"

namespace dovra::platform {
namespace {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// xorshift64*: fast, and good enough for names that are checked for clashes anyway.
class ThreadRandom {
 public:
  // A xorshift state of zero would stay zero for good; setting the low bit rules that out.
  ThreadRandom() : state_(random_u64() | 1) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Uniform in [0, n): rejects the top of the range that would favour small values.
  uint64_t below(uint64_t n) {
    // n must not be zero. The limit is a multiple of n, so each remainder is equally likely below
    // it: for n = 62, UINT64_MAX % 62 is 15, and the top 16 values are drawn again.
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
  // Each thread seeds its own generator on first use, so no lock is needed.
  thread_local ThreadRandom random;
  return random;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s, uint32_t& code_point) {
  // Reads the first byte at once, so `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  size_t len;
  uint32_t cp;
  uint32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would pass 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80)
      return 0;
    cp = cp << 6 | (b & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below the minimum 0x800 for
  // three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  code_point = cp;
  return len;
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  char hex[16];
  while (!path.empty()) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence_length(path, cp);
    // Only one byte is consumed, so decoding picks up again at the very next one.
    if (len == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(path[0]));
      out += hex;
      path.remove_prefix(1);
      continue;
    }
    if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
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
    // The name is taken, so another suffix may succeed; other errors end the loop at once.
    if (err == EEXIST || err == EADDRINUSE)
      continue;
    return common::fail(created.error().message() + " at path " + quote_path(path));
  }
  return common::fail("too many temporary files exist at path " + quote_path(base));
}

}  // namespace dovra::platform
