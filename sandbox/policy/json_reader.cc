/*
 * Reads JSON in one forward pass over text_, without building a tree: the methods share and move
 * the position index_, and the caller asks for one piece at a time. An array is read by calling
 * next_element before each element and end_array at the end; an object by next_key, object_colon
 * and the value in turn, then end_object. skip_value passes over a value nobody wants, and
 * end_document makes sure that nothing follows. Failures come back as JsonError values, whose
 * wording the free functions here supply and whose offset json_error_text turns into a line and
 * column.
 */
#include "sandbox/policy/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/hex.h"
#include "common/quoted_text.h"
#include "common/utf8.h"
#include "sandbox/policy/json_number.h"

namespace sandbox::policy {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";

// Just the four space characters of JSON; the isspace of the C library would also take vertical
// tab and form feed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One name gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
std::string names_list(std::span<const std::string_view> names) {
  std::string text;
  if (names.empty())
    return "no variants";
  if (names.size() > 2)
    text = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      text += names.size() == 2 ? " or " : ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

}  // namespace

std::string json_error_text(const JsonError& error, std::string_view text) {
  const size_t p = std::min(error.offset.value_or(0), text.size());
  const std::string_view read = text.substr(0, p);
  const size_t last_feed = read.rfind('\n');
  const size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  return error.message + " at line " + std::to_string(line) + " column " +
         std::to_string(p - line_start);
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::kUnsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Kind::kNegative:
      return "integer `" + std::to_string(number.negative_value) + "`";
    // Leaves the switch, because a float needs append_shortest_double: 1e2 is described as
    // "floating point `100.0`".
    case JsonNumber::Kind::kFloat:
      break;
  }
  std::string text = "floating point `";
  append_shortest_double(text, number.float_value);
  text += '`';
  return text;
}

std::string describe_string(std::string_view text) {
  return "string " + common::quote_for_message(text);
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names) {
  // The text comes from outside and may be shown on a terminal: its control characters are
  // escaped.
  return "unknown variant `" + common::escape_controls_for_message(variant) + "`, expected " +
         names_list(names);
}

std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// Returns the next byte without taking it, so callers can decide first and advance afterwards.
// None means the end of the text.
std::optional<char> JsonReader::skip_space() {
  while (index_ < text_.size() && is_space(text_[index_]))
    ++index_;
  if (index_ == text_.size())
    return std::nullopt;
  return text_[index_];
}

// Counts down before testing: with 3 left, two calls succeed and the third fails. It reads
// nothing, so the bracket is the caller's to take.
JsonStatus JsonReader::enter_nested() {
  if (--remaining_depth_ == 0)
    return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// Call it with "[" already taken and `first` set to true, and keep the same flag for the whole
// array. True means the reader stands at an element, which the caller must read before calling
// again. False means it stands at "]", which is left for end_array to take.
JsonResult<bool> JsonReader::next_element(bool& first) {
  std::optional<char> peek = skip_space();
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofList)));
  if (*peek == ']')
    return false;
  if (*peek == ',' && !first) {
    advance();
    // After a comma an element has to follow, so the end of the text or a "]" from here on is an
    // error.
    peek = skip_space();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofValue)));
  if (*peek == ']')
    return std::unexpected(peek_error("trailing comma"));
  return true;
}

// Works like next_element for objects, but also reads the key; the colon is left to object_colon.
// None means that "}" comes next and is still unread. The key may point into scratch_, so it must
// be used or copied before another string is read, even one inside a skipped value.
JsonResult<std::optional<std::string_view>> JsonReader::next_key(bool& first) {
  std::optional<char> peek = skip_space();
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofObject)));
  if (*peek == '}')
    return std::nullopt;
  if (*peek == ',' && !first) {
    advance();
    peek = skip_space();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofValue)));
  if (*peek == '"') {
    advance();
    JsonResult<std::string_view> key = read_string_body();
    if (!key)
      return std::unexpected(std::move(key.error()));
    return *key;
  }
  if (*peek == '}')
    return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("key must be a string"));
}

JsonStatus JsonReader::object_colon() {
  const std::optional<char> peek = skip_space();
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofObject)));
  if (*peek != ':')
    return std::unexpected(peek_error("expected `:`"));
  advance();
  return {};
}

// Also serves a caller that stops before the array does: with "[1,2]" and only one element read,
// the comma is taken and the 2 behind it is reported as trailing characters, while "[1,]" is
// reported as a trailing comma.
JsonStatus JsonReader::end_array() {
  const std::optional<char> peek = skip_space();
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofList)));
  if (*peek == ']') {
    advance();
    return {};
  }
  if (*peek == ',') {
    advance();
    const std::optional<char> next = skip_space();
    return std::unexpected(peek_error(next == ']' ? "trailing comma" : "trailing characters"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

JsonStatus JsonReader::end_object() {
  const std::optional<char> peek = skip_space();
  if (!peek)
    return std::unexpected(peek_error(std::string(kEofObject)));
  if (*peek == '}') {
    advance();
    return {};
  }
  // Unlike end_array, this does not look behind the comma: any comma here counts as a trailing
  // one.
  return std::unexpected(peek_error(*peek == ',' ? "trailing comma" : "trailing characters"));
}

JsonStatus JsonReader::end_document() {
  if (skip_space())
    return std::unexpected(peek_error("trailing characters"));
  return {};
}

// The caller has taken the first letter and passes the others. What comes after the word is not
// looked at: in "nullx" the x is left for whatever reads next.
JsonStatus JsonReader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ == text_.size())
      return std::unexpected(error(std::string(kEofValue)));
    if (text_[index_++] != expected)
      return std::unexpected(error("expected ident"));
  }
  return {};
}

// Starts behind the opening quote and ends behind the closing one. A string without escapes is
// returned as a view into text_, with no copy; one with escapes is put together in scratch_. The
// next call clears scratch_, so a result lives only until then.
JsonResult<std::string_view> JsonReader::read_string_body() {
  scratch_.clear();
  bool copied = false;
  size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      // As a signed char, the bytes of a multi-byte character would be negative and pass for
      // control characters.
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20)
        break;
      ++index_;
    }
    if (index_ == text_.size())
      return std::unexpected(error(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result = text_.substr(start, index_ - start);
      // With an escape in it, only the piece since the last one is still missing. For "ab\ncd",
      // "ab" was copied at the backslash and read_escape added the line feed, so "cd" is appended
      // here.
      if (copied) {
        scratch_ += result;
        result = scratch_;
      }
      ++index_;
      // UTF-8 is checked once over the finished string, when the closing quote has already been
      // taken.
      if (!common::is_valid_utf8(result))
        return std::unexpected(error("invalid unicode code point"));
      return result;
    }
    if (c == '\\') {
      scratch_ += text_.substr(start, index_ - start);
      copied = true;
      ++index_;
      POLICY_JSON_TRY(read_escape());
      start = index_;
      continue;
    }
    ++index_;
    return std::unexpected(
        error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Starts behind the backslash and appends the decoded character to scratch_; the caller has
// already copied the text before it, which keeps the order right.
JsonStatus JsonReader::read_escape() {
  if (index_ == text_.size())
    return std::unexpected(error(std::string(kEofString)));
  const char c = text_[index_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_ += c;
      return {};
    case 'b':
      scratch_ += '\b';
      return {};
    case 'f':
      scratch_ += '\f';
      return {};
    case 'n':
      scratch_ += '\n';
      return {};
    case 'r':
      scratch_ += '\r';
      return {};
    case 't':
      scratch_ += '\t';
      return {};
    case 'u':
      return read_unicode_escape();
    default:
      return std::unexpected(error("invalid escape"));
  }
}

JsonResult<uint16_t> JsonReader::read_hex_escape() {
  // With fewer than four bytes left the string cannot be complete, so this counts as the end of
  // the text, whatever those bytes are.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error(std::string(kEofString)));
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = common::hex_digit_value(text_[index_++]);
    if (digit < 0)
      return std::unexpected(error("invalid escape"));
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return static_cast<uint16_t>(value);
}

JsonStatus JsonReader::read_unicode_escape() {
  const JsonResult<uint16_t> first = read_hex_escape();
  if (!first)
    return std::unexpected(first.error());
  if (*first >= 0xDC00 && *first <= 0xDFFF)
    return std::unexpected(error("lone leading surrogate in hex escape"));
  if (*first < 0xD800 || *first > 0xDBFF) {
    common::append_utf8(scratch_, *first);
    return {};
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (index_ == text_.size())
      return std::unexpected(error(std::string(kEofString)));
    if (text_[index_++] != expected)
      return std::unexpected(error("unexpected end of hex escape"));
  }
  const JsonResult<uint16_t> second = read_hex_escape();
  if (!second)
    return std::unexpected(second.error());
  if (*second < 0xDC00 || *second > 0xDFFF)
    return std::unexpected(error("lone leading surrogate in hex escape"));
  common::append_utf8(scratch_,
                      0x10000 + ((uint32_t{*first} - 0xD800) << 10 | (*second - 0xDC00u)));
  return {};
}

// The caller takes a minus sign beforehand and passes `positive` as false, so everything here
// works on the magnitude and the sign is put on last. A whole number stays an integer if it fits
// in 64 bits; a fraction, an exponent or too many digits makes it a double.
JsonResult<JsonNumber> JsonReader::read_number(bool positive) {
  const size_t start = index_;
  if (index_ == text_.size())
    return std::unexpected(error(std::string(kEofValue)));
  const char lead = text_[index_++];
  uint64_t significand = 0;
  bool too_long = false;         // more digits than 64 bits hold: a double
  bool nonzero = false;          // some digit of the significand is not 0
  int64_t leading_exponent = 0;  // decimal exponent of the first nonzero digit
  if (lead == '0') {
    // A leading zero must stand alone: "0" and "0.5" are fine, "01" is not.
    if (peek_is_digit())
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<uint64_t>(lead - '0');
    nonzero = true;
    while (peek_is_digit()) {
      const auto digit = static_cast<uint64_t>(text_[index_] - '0');
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      // Tests before multiplying, so significand never wraps. 18446744073709551615 still fits;
      // with a last digit of 6 the digit exceeds kMax % 10, and the number becomes a double.
      if (!too_long && (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)))
        too_long = true;
      if (!too_long)
        significand = significand * 10 + digit;
      // Goes on counting when the digits no longer fit, because the range decision at the end
      // needs the true size: "123" ends with 2.
      ++leading_exponent;
      ++index_;
    }
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  bool is_float = too_long;
  if (peek_byte() == '.') {
    ++index_;
    size_t digits = 0;
    while (peek_is_digit()) {
      // For "0.005" two digits have been counted when the 5 is met, so the exponent becomes -3, as
      // in 5e-3.
      if (!nonzero && text_[index_] != '0') {
        nonzero = true;
        leading_exponent = -static_cast<int64_t>(digits) - 1;
      }
      ++digits;
      ++index_;
    }
    if (digits == 0) {
      return std::unexpected(
          peek_error(std::string(index_ == text_.size() ? kEofValue : kInvalidNumber)));
    }
    is_float = true;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++index_;
    bool positive_exponent = true;
    if (peek_byte() == '+' || peek_byte() == '-') {
      positive_exponent = text_[index_] == '+';
      ++index_;
    }
    if (index_ == text_.size())
      return std::unexpected(error(std::string(kEofValue)));
    if (!peek_is_digit()) {
      // Takes the offending byte first, so that index_ stands behind it when the error is made.
      ++index_;
      return std::unexpected(error(std::string(kInvalidNumber)));
    }
    int32_t exponent = 0;
    bool exponent_too_long = false;
    while (peek_is_digit()) {
      const int digit = text_[index_++] - '0';
      constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
      if (!exponent_too_long &&
          (exponent > kMax / 10 || (exponent == kMax / 10 && digit > kMax % 10))) {
        // An exponent beyond 32 bits: infinite for a nonzero significand, else zero.
        if (nonzero && positive_exponent)
          return std::unexpected(error("number out of range"));
        exponent_too_long = true;
      }
      if (!exponent_too_long)
        exponent = exponent * 10 + digit;
    }
    // What is left here is zero, or so small that it rounds to zero; the digits have all been
    // read, so the reader stands behind the number.
    if (exponent_too_long)
      return JsonNumber{JsonNumber::Kind::kFloat, 0, 0, positive ? 0.0 : -0.0};
    // Added in 64 bits, where a 32-bit exponent and the digit count cannot overflow.
    leading_exponent += positive_exponent ? exponent : -int64_t{exponent};
    is_float = true;
  }
  if (!is_float) {
    if (positive)
      return JsonNumber{JsonNumber::Kind::kUnsigned, significand, 0, 0};
    constexpr uint64_t kMostNegative = uint64_t{1} << 63;
    // The limit is 2^63, the magnitude of the lowest int64_t; anything beyond goes on as a double.
    // So does "-0", since an integer could not keep its sign.
    if (significand != 0 && significand <= kMostNegative) {
      // Unsigned subtraction wraps, so 5 becomes 2^64 - 5, which converts to -5. This also works
      // for 2^63, which has no positive int64_t to negate.
      const auto negative = static_cast<int64_t>(0 - significand);
      return JsonNumber{JsonNumber::Kind::kNegative, 0, negative, 0};
    }
  }
  // A double, correctly rounded from the whole text.
  double value = 0;
  if (nonzero) {
    const char* first = text_.data() + start;
    const char* last = text_.data() + index_;
    const auto [end, status] = std::from_chars(first, last, value);
    // from_chars gives the same status for too large and too small and leaves value alone, so the
    // exponent of the first nonzero digit decides: 1e400 is refused, 1e-400 becomes zero.
    if (status == std::errc::result_out_of_range) {
      if (leading_exponent >= 0)
        return std::unexpected(error("number out of range"));
      value = 0;  // too small for a double
    }
  }
  return JsonNumber{JsonNumber::Kind::kFloat, 0, 0, positive ? value : -value};
}

// Follows the same grammar as read_number, with the minus sign already taken, but works out no
// value and so checks no range: 1e999 is passed over.
JsonStatus JsonReader::skip_number() {
  const int lead = peek_byte();
  if (lead >= 0)
    ++index_;
  if (lead == '0') {
    if (peek_is_digit())
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (lead >= '1' && lead <= '9') {
    while (peek_is_digit())
      ++index_;
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  if (peek_byte() == '.') {
    ++index_;
    if (!peek_is_digit())
      return std::unexpected(peek_error(std::string(kInvalidNumber)));
    while (peek_is_digit())
      ++index_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++index_;
    if (peek_byte() == '+' || peek_byte() == '-')
      ++index_;
    const int digit = peek_byte();
    if (digit >= 0)
      ++index_;
    if (digit < '0' || digit > '9')
      return std::unexpected(error(std::string(kInvalidNumber)));
    while (peek_is_digit())
      ++index_;
  }
  return {};
}

// Checks the syntax of one whole value and moves behind it. `enclosing` is the innermost open
// container while a value is read, and `open` holds those around it. In {"a":[1]}, "[" pushes "{"
// onto `open`; after the 1, "]" closes the array and brings "{" back, and "}" then finds `open`
// empty and ends the call. Depth costs a byte each instead of a stack frame, and remaining_depth_
// is not touched.
JsonStatus JsonReader::skip_value() {
  // The open arrays and objects as a stack of their opening brackets, in place of recursion.
  std::string open;
  std::optional<char> enclosing;
  for (;;) {
    const std::optional<char> peek = skip_space();
    if (!peek)
      return std::unexpected(peek_error(std::string(kEofValue)));
    std::optional<char> opened;
    switch (*peek) {
      case 'n':
        advance();
        POLICY_JSON_TRY(read_literal("ull"));
        break;
      case 't':
        advance();
        POLICY_JSON_TRY(read_literal("rue"));
        break;
      case 'f':
        advance();
        POLICY_JSON_TRY(read_literal("alse"));
        break;
      case '-':
        advance();
        POLICY_JSON_TRY(skip_number());
        break;
      case '"': {
        advance();
        const JsonResult<std::string_view> text = read_string_body();
        if (!text)
          return std::unexpected(text.error());
        break;
      }
      case '[':
      case '{':
        // The container around the new one has to be saved before `enclosing` is set to the new
        // one further down.
        if (enclosing)
          open += *enclosing;
        enclosing.reset();
        advance();
        opened = *peek;
        break;
      default:
        if (*peek < '0' || *peek > '9')
          return std::unexpected(peek_error("expected value"));
        POLICY_JSON_TRY(skip_number());
    }

    // The container the reader is now inside, and whether a ',' may come next.
    bool accept_comma;
    char frame;
    if (opened) {
      // Right behind an opening bracket only a closing one or the first item may come, not a
      // comma.
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      frame = open.back();
      open.pop_back();
    } else {
      return {};  // a scalar on its own: done
    }

    // Close every container that ends here.
    for (;;) {
      const std::optional<char> next = skip_space();
      if (!next) {
        return std::unexpected(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      }
      // The comma is taken without looking further, so "[1,]" fails in the next round with
      // "expected value", not as a trailing comma.
      if (*next == ',' && accept_comma) {
        advance();
        break;
      }
      const bool closes = (*next == ']' && frame == '[') || (*next == '}' && frame == '{');
      if (!closes) {
        // A finished value needs a comma or the right bracket behind it. In a container just
        // opened, the byte begins the first item and is judged there.
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        break;
      }
      advance();
      if (open.empty())
        return {};
      frame = open.back();
      open.pop_back();
      // The container just closed was itself a value in the outer one, so a comma may follow it.
      accept_comma = true;
    }

    // In an object the key and colon are read here, so that each round of the outer loop starts at
    // a value.
    if (frame == '{') {
      const std::optional<char> quote = skip_space();
      if (!quote)
        return std::unexpected(peek_error(std::string(kEofObject)));
      if (*quote != '"')
        return std::unexpected(peek_error("key must be a string"));
      advance();
      const JsonResult<std::string_view> key = read_string_body();
      if (!key)
        return std::unexpected(key.error());
      POLICY_JSON_TRY(object_colon());
    }
    enclosing = frame;
  }
}

// Call it at the first byte of the value, with space already skipped. A scalar is read in full so
// the message can show it, and if it is malformed, its own syntax error is returned instead.
// Arrays and objects are only named, and their bracket stays unread.
JsonError JsonReader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek_byte()) {
    case 'n':
      advance();
      if (JsonStatus word = read_literal("ull"); !word)
        return word.error();
      found = "null";
      break;
    case 't':
      advance();
      if (JsonStatus word = read_literal("rue"); !word)
        return word.error();
      found = "boolean `true`";
      break;
    case 'f':
      advance();
      if (JsonStatus word = read_literal("alse"); !word)
        return word.error();
      found = "boolean `false`";
      break;
    case '"': {
      advance();
      const JsonResult<std::string_view> text = read_string_body();
      if (!text)
        return text.error();
      found = describe_string(*text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      const int c = peek_byte();
      // Also catches the end of the text, which peek_byte reports as a negative number.
      if (c != '-' && (c < '0' || c > '9'))
        return peek_error("expected value");
      if (c == '-')
        advance();
      const JsonResult<JsonNumber> number = read_number(c != '-');
      if (!number)
        return number.error();
      found = describe_number(*number);
    }
  }
  return error(invalid_type_message(found, expected));
}

}  // namespace sandbox::policy
