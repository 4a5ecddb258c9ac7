/*
 * Turns an argument list into one Windows command line, deciding per argument whether quotes are
 * needed and then escaping in a single pass.
 */
#include "sandbox/runner/command_line.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sandbox::runner {
namespace {

bool needs_quotes(std::string_view argument) {
  if (argument.empty())
    return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(argument.data());
  const auto length = static_cast<int32_t>(argument.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative value for ill-formed UTF-8, which must not reach the property
    // lookup.
    if (c == '"' || (c >= 0 && u_isUWhiteSpace(c)))
      return true;
  }
  return false;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  if (!needs_quotes(argument))
    return std::string(argument);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they need doubling.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Two held backslashes before a quote become five, then the quote.
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  // Doubled so that a trailing backslash cannot escape the closing quote.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(std::span<const std::string> arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += quote_windows_argument(arguments[i]);
  }
  return line;
}

}  // namespace sandbox::runner
