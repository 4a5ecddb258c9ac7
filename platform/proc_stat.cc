/*
 * Parses a process's stat line without copying it, and builds the path of such a file in a fixed
 * buffer. Parsing finds the name by its outer parentheses, then walks the later fields in order,
 * converting four of them and requiring of the others only that they are present. One missing or
 * malformed field refuses the whole line.
 */
#include "platform/proc_stat.h"

#include <charconv>
#include <cstring>

namespace platform {
namespace {

// Reads one unsigned decimal field that must fill `token` entirely.
template <typename T>
bool parse_field(std::string_view token, T& value) {
  const char* end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value);
  // "7x" stops from_chars before `end`, and a value too large for T sets `ec`; a minus sign is no
  // digit for an unsigned T, so it fails as well.
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;

  ProcStat stat;
  stat.name = line.substr(open + 1, close - open - 1);

  // Fields 3 (state) to 24 (rss), each after one blank.
  constexpr int kLastField = 24;
  size_t pos = close + 1;
  for (int field = 3; field <= kLastField; ++field) {
    // Each round starts on the blank before its field. A second blank in a row gives an empty
    // token, which is refused below.
    if (pos >= line.size() || line[pos] != ' ')
      return std::nullopt;
    ++pos;
    // A newline ends a token too, so that the last field parses with or without one after it.
    size_t end = line.find_first_of(" \n", pos);
    if (end == std::string_view::npos)
      end = line.size();
    const std::string_view token = line.substr(pos, end - pos);
    if (token.empty())
      return std::nullopt;
    pos = end;

    bool ok = true;
    switch (field) {
      case 4:
        ok = parse_field(token, stat.ppid);
        break;
      case 14:
        ok = parse_field(token, stat.user_ticks);
        break;
      case 15:
        ok = parse_field(token, stat.system_ticks);
        break;
      case 24:
        ok = parse_field(token, stat.rss_pages);
        break;
      default:
        break;
    }
    if (!ok)
      return std::nullopt;
  }
  return stat;
}

ProcStatPath::ProcStatPath(uint32_t pid) {
  char* out = text_;
  std::memcpy(out, kProcPrefix.data(), kProcPrefix.size());
  out += kProcPrefix.size();
  // The result needs no check: 6 bytes of prefix, at most 10 digits, 5 of suffix and the NUL make
  // 22 of the 32 bytes.
  out = std::to_chars(out, text_ + sizeof text_, pid).ptr;
  constexpr std::string_view kSuffix = "/stat";
  std::memcpy(out, kSuffix.data(), kSuffix.size());
  out[kSuffix.size()] = '\0';
}

}  // namespace platform
