/*
 * Makes a directory under a fresh name by trying candidates until one can be created. The overload
 * that takes a character count wraps the random generator in a suffix callback and passes it to
 * the other overload, which holds the retry loop. Creating the directory is itself the test for a
 * clash, so no earlier existence check can go stale.
 */
#include "platform/temp_dir.h"

#include <cerrno>

#include "common/quoted_text.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::string_view kNameChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// xorshift64*: fast, and good enough for names that are checked for clashes anyway.
class ThreadRandom {
 public:
  // Xorshift maps a zero state to zero forever; setting the lowest bit rules that out.
  ThreadRandom() : state_(random_u64() | 1) {}
  uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // Uniform in [0, n): rejects the top of the range that would favour small values.
  uint64_t below(uint64_t n) {
    // The limit is a multiple of n, which must not be 0. For n = 62 the remainder is 15, so the 16
    // highest values are redrawn.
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
  // One generator per thread, so drawing needs no lock.
  thread_local ThreadRandom random;
  return random;
}

}  // namespace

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
    // A taken name is worth another attempt; other errors end the loop at once.
    if (err == EEXIST || err == EADDRINUSE)
      continue;
    return common::fail(created.error().message() + " at path " + common::quote_path(path));
  }
  // Also reached when `max_attempts` is 0, with no name tried.
  return common::fail("too many temporary files exist at path " + common::quote_path(base));
}

}  // namespace platform
