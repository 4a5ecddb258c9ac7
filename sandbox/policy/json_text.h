// Pieces of JSON text shared by every writer and by the reader's messages: string escaping and
// the shortest form of a double.
#pragma once

#include <string>
#include <string_view>

namespace sandbox::policy {

// `text` in double quotes: '"' and '\' escaped with a backslash, U+0008, U+0009, U+000A,
// U+000C and U+000D as \b \t \n \f \r, every other character below U+0020 as \u00XX (lower-case
// hex); everything else, '/', U+007F and non-ASCII text included, unchanged.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back as the same (finite) double, laid out as JSON
// writers commonly do: "1.0" and "-0.0" for whole numbers up to 16 digits, "0.001" down to
// 1e-5, and exponent form otherwise ("1e16", "1.5e-7").
void append_shortest_double(std::string& out, double value);

// `text` as a quoted string for messages: '"', '\', tab, line feed and carriage return escaped
// with a backslash, NUL as \0, and every other control character (C0, DEL, C1) as \u{hex}, so
// that text echoed in a message cannot drive a terminal.
std::string quote_for_message(std::string_view text);

// `text` with only its control characters escaped as quote_for_message escapes them.
std::string escape_controls_for_message(std::string_view text);

}  // namespace sandbox::policy
