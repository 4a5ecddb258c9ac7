/*
 * Turns strings and doubles into JSON text and prepares text to be echoed in messages.
 * append_json_string and append_shortest_double add to the caller's buffer; the two message
 * functions return a new string and share append_message_text, which asks control_length what to
 * escape. JSON escaping looks at single bytes, while message escaping also covers DEL and the
 * two-byte C1 characters. No state is kept between calls.
 */
#include "sandbox/policy/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/fatal.h"

namespace sandbox::policy {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the control character that `text` starts with: C0, DEL, or C1 (U+0080 to U+009F,
// encoded 0xC2 0x80-0x9F); 0 for any other character.
size_t control_length(std::string_view text) {
  // `text` must not be empty, since its front byte is read without a check.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x20 || c == 0x7F)
    return 1;
  // A 0xC2 that ends the text has no second byte to test and counts as an ordinary byte.
  if (c == 0xC2 && text.size() >= 2) {
    const auto d = static_cast<unsigned char>(text[1]);
    if (d >= 0x80 && d <= 0x9F)
      return 2;
  }
  return 0;
}

void append_escaped_control(std::string& out, std::string_view sequence) {
  unsigned code = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 2)
    code = static_cast<unsigned char>(sequence[1]);  // C1: 0xC2 0x80-0x9F encodes U+0080-U+009F
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out.append(buffer, static_cast<size_t>(n));
}

void append_message_text(std::string& out, std::string_view text, bool quoted) {
  while (!text.empty()) {
    const char c = text.front();
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
      text.remove_prefix(1);
      continue;
    }
    const size_t control = control_length(text);
    if (control == 0) {
      // Copying byte by byte keeps multi-byte characters whole, because control_length matches no
      // UTF-8 continuation byte (0x80 to 0xBF).
      out += c;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        append_escaped_control(out, text.substr(0, control));
    }
    text.remove_prefix(control);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    // For a"b the run "a" is copied here at i = 1, plain becomes 2, and the append after the loop
    // copies "b".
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
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

void append_shortest_double(std::string& out, double value) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // to_chars gives the shortest digits that read back as `value`: "-d.ddde+XX".
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  common::check(error == std::errc(), "a finite double should fit its text buffer");
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The split relies on a finite value: to_chars writes infinity and NaN without an exponent.
  const size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.')
      digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no leading '+'.
  if (exponent_text.front() == '+')
    exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // value = 0.DIGITS * 10^point
  const int n = static_cast<int>(digits.size());
  // 1234.5 arrives as "1.2345e+03": the digits are 12345, n = 5 and point = 4, so four digits go
  // before the dot.
  const int point = exponent + 1;
  // 100 arrives as "1e+02" with n = 1 and point = 3, so two zeros are added to give "100.0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.001 has point = -2, which puts two zeros between "0." and its digit.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  append_message_text(out, text, true);
  out += '"';
  return out;
}

std::string escape_controls_for_message(std::string_view text) {
  std::string out;
  append_message_text(out, text, false);
  return out;
}

}  // namespace sandbox::policy
