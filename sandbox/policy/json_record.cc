/*
 * Reads single values of a fixed shape from a JsonReader: a name out of a given list, a 32-bit
 * unsigned integer, a boolean, a string, a list of strings, or null. Each function skips white
 * space and picks its path by the first byte without consuming it, so that invalid_type_here can
 * still read a value of the wrong shape from its start. Scalar outputs are written only on
 * success, while the list is filled as its elements are read.
 */
#include "sandbox/policy/json_record.h"

#include <limits>

namespace sandbox::policy {

// Gives the index in `names` of the string read, comparing bytes exactly; with duplicates the
// first wins. An unknown name is reported at the position after its closing quote.
JsonResult<size_t> read_variant_name(JsonReader& reader, std::span<const std::string_view> names) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != '"')
    return std::unexpected(reader.invalid_type_here("variant identifier"));
  reader.advance();
  const JsonResult<std::string_view> name = reader.read_string_body();
  if (!name)
    return std::unexpected(name.error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name)
      return i;
  }
  return std::unexpected(reader.error(unknown_variant_message(*name, names)));
}

namespace from_text {

// Only integers from 0 to 4294967295 pass. A negative or larger integer is an invalid value, but
// whatever read_number returns as a double is an invalid type: 1.0, -0, and also
// 18446744073709551616.
JsonStatus U32::read(JsonReader& reader, uint32_t& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  const bool negative = *peek == '-';
  if (!negative && (*peek < '0' || *peek > '9'))
    return std::unexpected(reader.invalid_type_here("u32"));
  if (negative)
    reader.advance();
  const JsonResult<JsonNumber> number = reader.read_number(!negative);
  if (!number)
    return std::unexpected(number.error());
  switch (number->kind) {
    case JsonNumber::Kind::kUnsigned:
      // Checked before the cast, which would turn 4294967296 into 0.
      if (number->unsigned_value > std::numeric_limits<uint32_t>::max())
        return std::unexpected(
            reader.error(invalid_value_message(describe_number(*number), "u32")));
      out = static_cast<uint32_t>(number->unsigned_value);
      return {};
    case JsonNumber::Kind::kNegative:
      return std::unexpected(reader.error(invalid_value_message(describe_number(*number), "u32")));
    case JsonNumber::Kind::kFloat:
      break;
  }
  return std::unexpected(reader.error(invalid_type_message(describe_number(*number), "u32")));
}

JsonStatus Bool::read(JsonReader& reader, bool& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek == 't' || *peek == 'f') {
    reader.advance();
    // `peek` is a copy of the first byte, so it still tells the two words apart after the reader
    // has moved on.
    POLICY_JSON_TRY(reader.read_literal(*peek == 't' ? "rue" : "alse"));
    out = *peek == 't';
    return {};
  }
  return std::unexpected(reader.invalid_type_here("a boolean"));
}

JsonStatus String::read(JsonReader& reader, std::string& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != '"')
    return std::unexpected(reader.invalid_type_here("a string"));
  reader.advance();
  const JsonResult<std::string_view> text = reader.read_string_body();
  if (!text)
    return std::unexpected(text.error());
  // Copied because the view lasts only until the reader reads its next string.
  out.assign(*text);
  return {};
}

// Replaces the contents of `out`. After a failure it may hold a partial list: for ["a", 5] it
// keeps "a" and an empty string, the slot added for the failing element.
JsonStatus StringList::read(JsonReader& reader, std::vector<std::string>& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != '[')
    return std::unexpected(reader.invalid_type_here("a sequence"));
  POLICY_JSON_TRY(reader.enter_nested());
  reader.advance();
  out.clear();
  // The lambda keeps a failing element from returning out of the whole function, so the nesting
  // level is still given back below.
  const JsonStatus read = [&]() -> JsonStatus {
    for (bool first = true;;) {
      const JsonResult<bool> more = reader.next_element(first);
      if (!more)
        return std::unexpected(more.error());
      if (!*more)
        return {};
      POLICY_JSON_TRY(String::read(reader, out.emplace_back()));
    }
  }();
  reader.leave_nested();
  // Runs even when an element failed, since it moves the reader to the position that an error
  // without an offset gets later. The element's error takes precedence over one from here.
  const JsonStatus ended = reader.end_array();
  if (!read)
    return read;
  return ended;
}

// Accepts only null, and has no output because success says everything.
JsonStatus Unit::read(JsonReader& reader) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != 'n')
    return std::unexpected(reader.invalid_type_here("unit"));
  reader.advance();
  return reader.read_literal("ull");
}

}  // namespace from_text

}  // namespace sandbox::policy
