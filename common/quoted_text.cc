/*
 * Writes text in escaped forms: JSON strings, and quoted or unquoted text for messages and paths.
 * The JSON writer copies runs of plain bytes between escapes. The other forms share one loop that
 * consumes the text from the front, steered by a MessageStyle, and tests for quotes first, then
 * control characters, then ill-formed UTF-8.
 */
#include "common/quoted_text.h"

#include <cstdio>

#include "common/hex.h"
#include "common/utf8.h"

namespace common {
namespace {

// What the quoted forms for messages and paths differ in.
struct MessageStyle {
  bool quoted;             // '"' and '\' escaped, quotes around
  bool nul_as_zero;        // NUL as \0 rather than \u{0}
  bool ill_formed_as_hex;  // bytes of ill-formed UTF-8 as \xhh rather than unchanged
};

// Length of the control character that `text` starts with: C0, DEL, or C1 (U+0080 to U+009F,
// encoded 0xC2 0x80-0x9F); 0 for any other character.
size_t control_length(std::string_view text) {
  // `text` must not be empty; the loop that calls this guarantees it.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x20 || c == 0x7F)
    return 1;
  // The size test keeps a 0xC2 at the very end from reading past the text.
  if (c == 0xC2 && text.size() >= 2) {
    const auto d = static_cast<unsigned char>(text[1]);
    if (d >= 0x80 && d <= 0x9F)
      return 2;
  }
  return 0;
}

void append_escaped_control(std::string& out, std::string_view sequence, MessageStyle style) {
  // Looking at the first byte is enough: a two-byte control starts with 0xC2 and falls through to
  // the numeric form.
  switch (sequence[0]) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\0':
      if (style.nul_as_zero) {
        out += "\\0";
        return;
      }
      break;
    default:
      break;
  }
  unsigned code = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 2)
    code = static_cast<unsigned char>(sequence[1]);  // C1: 0xC2 0x80-0x9F encodes U+0080-U+009F
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out.append(buffer, static_cast<size_t>(n));
}

void append_message_text(std::string& out, std::string_view text, MessageStyle style) {
  while (!text.empty()) {
    const char c = text.front();
    if (style.quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
      text.remove_prefix(1);
      continue;
    }
    // Must come before the copy below, since a C1 control is well-formed UTF-8 and would pass
    // through unescaped.
    const size_t control = control_length(text);
    if (control > 0) {
      append_escaped_control(out, text.substr(0, control), style);
      text.remove_prefix(control);
      continue;
    }
    // One byte at a time still reproduces multi-byte characters unchanged, because their bytes
    // follow one another in the output.
    size_t length = 1;
    if (style.ill_formed_as_hex) {
      length = utf8_sequence_length(text);
      if (length == 0) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0xF];
        // Drops just the one bad byte, so decoding resumes at the next: 0xFF before "a" gives
        // \xffa.
        text.remove_prefix(1);
        continue;
      }
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
}

std::string quote_message_text(std::string_view text, MessageStyle style) {
  std::string out = "\"";
  append_message_text(out, text, style);
  out += '"';
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get taken for controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    // Flushes the run before its escape to keep the order. For a"b this copies a, then the escaped
    // quote follows, and b is left for the final append.
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
  }
  // When the last byte was escaped, `plain` equals the size and substr yields an empty view.
  out.append(text.substr(plain));
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string quote_for_message(std::string_view text) {
  return quote_message_text(text,
                            {.quoted = true, .nul_as_zero = true, .ill_formed_as_hex = false});
}

std::string escape_controls_for_message(std::string_view text) {
  std::string out;
  append_message_text(out, text,
                      {.quoted = false, .nul_as_zero = true, .ill_formed_as_hex = false});
  return out;
}

std::string quote_path(std::string_view path) {
  return quote_message_text(path,
                            {.quoted = true, .nul_as_zero = false, .ill_formed_as_hex = true});
}

}  // namespace common
