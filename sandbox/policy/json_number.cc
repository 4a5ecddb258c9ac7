/*
 * Writes a finite double as JSON text by taking the shortest scientific form from to_chars,
 * splitting it into bare digits and an exponent, and laying these out again.
 */
#include "sandbox/policy/json_number.h"

#include <charconv>
#include <cmath>

#include "common/fatal.h"

namespace sandbox::policy {

void append_shortest_double(std::string& out, double value) {
  // Zero has no leading digit to place, and -0.0 also equals 0, so the sign is asked for
  // separately.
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
  const size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.')
      digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading plus.
  if (exponent_text.front() == '+')
    exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // value = 0.DIGITS * 10^point
  const int n = static_cast<int>(digits.size());
  // 1234.5 arrives as "1.2345e+03": digits "12345", n 5, point 4, written "1234.5". 100 has point
  // 3 and n 1, so two zeros are added; 0.001 has point -2, so two zeros follow "0.".
  const int point = exponent + 1;
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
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

}  // namespace sandbox::policy
