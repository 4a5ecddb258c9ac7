// The quoted forms of text that every program writes: JSON string literals, and the quoted forms
// of strings and paths in messages, which escape control characters so that text echoed to a
// terminal cannot drive it. One home for these rules: outputs of different programs are compared
// byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` as a JSON string, quotes included: '"' and '\' escaped with a backslash, U+0008,
// U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, every other byte below 0x20 as \u00xx
// (lower-case hex); everything else, '/', U+007F and non-ASCII text included, unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// `text` as a quoted string for messages: '"', '\', tab, line feed and carriage return escaped
// with a backslash, NUL as \0, and every other control character (C0, DEL, C1) as \u{hex};
// other bytes unchanged.
std::string quote_for_message(std::string_view text);

// `text` with only its control characters escaped as quote_for_message escapes them.
std::string escape_controls_for_message(std::string_view text);

// `path` as quote_for_message quotes a string, except that NUL is \u{0} like every other control
// character and each byte of an ill-formed UTF-8 sequence is \xhh (lower-case hex), so that a
// path of raw bytes can be told apart from its lossy form.
std::string quote_path(std::string_view path);

}  // namespace common
