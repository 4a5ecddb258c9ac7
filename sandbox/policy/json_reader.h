// The strict JSON reader that both documents of zembersandbox are read with (the network
// policy text and the policy file). It works on the whole text in memory and stops at the first
// error, which carries a message and the position where it arose.
//
// Positions: an error's offset p is a count of bytes of the text; its display text is the
// message, " at line ", 1 + the line feeds among those p bytes, " column " and the number of
// those bytes after the last line feed. Syntax errors count up to and including the byte at
// which the reader found the fault (the text's length when it ended too early). Errors about a
// value's shape are made without a position and get the reader's position when they reach the
// array or object being read (see JsonReader::positioned and read_record).
//
// Nesting: arrays and objects that are read count toward a limit of 127 levels (the 128th
// opening bracket is "recursion limit exceeded"); values that are only skipped are walked
// without recursion and without that limit, so any depth costs no stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sandbox::policy {

struct JsonError {
  std::string message;
  std::optional<size_t> offset;  // none until the reader positions it
};

using JsonStatus = std::expected<void, JsonError>;
template <typename T>
using JsonResult = std::expected<T, JsonError>;

// Returns a failed JsonStatus from the enclosing function.
#define POLICY_JSON_TRY(status)                               \
  do {                                                        \
    if (JsonStatus try_status_ = (status); !try_status_)      \
      return std::unexpected(std::move(try_status_.error())); \
  } while (0)

// An error without a position yet.
inline std::unexpected<JsonError> json_fail(std::string message) {
  return std::unexpected(JsonError{std::move(message), std::nullopt});
}

// "{message} at line {L} column {C}" for an error positioned in `text`.
std::string json_error_text(const JsonError& error, std::string_view text);

// A JSON number as it was written: an integer that fits in 64 bits unsigned, a negative one that
// fits signed, or anything else (a fraction, an exponent, a larger integer, -0) as a double.
struct JsonNumber {
  enum class Kind : uint8_t { kUnsigned, kNegative, kFloat };
  Kind kind = Kind::kUnsigned;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0;
};

// How messages name a value that was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_number(const JsonNumber& number);
std::string describe_string(std::string_view text);

// Message forms.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(size_t length, std::string_view expected);
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string_view> names);
std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(size_t count);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // Errors at the bytes read so far, at those and the next byte, and an unpositioned error
  // given the position read so far.
  JsonError error(std::string message) const { return {std::move(message), index_}; }
  JsonError peek_error(std::string message) const {
    return {std::move(message), std::min(index_ + 1, text_.size())};
  }
  JsonError positioned(JsonError error) const {
    if (!error.offset)
      error.offset = index_;
    return error;
  }

  // Skips white space (space, tab, line feed, carriage return); the byte after it, not read.
  std::optional<char> skip_space();
  void advance() { ++index_; }

  // Call at an opening bracket, before reading past it; pair with leave_nested.
  JsonStatus enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // Arrays: true when an element follows (the reader is then at its first byte), false at the
  // closing bracket (not read). `first` starts true and is kept by the caller.
  JsonResult<bool> next_element(bool& first);
  // Objects: the next key (valid until the next string is read), none at the closing brace
  // (not read); object_colon reads the ':' after a key.
  JsonResult<std::optional<std::string_view>> next_key(bool& first);
  JsonStatus object_colon();
  // After the members: white space, then the closing bracket. end_array also reads a ',' and
  // the white space after it before failing, end_object only white space: the position an
  // unpositioned error of the members then gets.
  JsonStatus end_array();
  JsonStatus end_object();
  // Only white space may follow the document.
  JsonStatus end_document();

  // At the byte after the first one of "null", "true" or "false": the rest of the word.
  JsonStatus read_literal(std::string_view rest);
  // After the opening quote: the string up to its closing quote, escapes resolved, checked to be
  // UTF-8. Valid until the next string is read.
  JsonResult<std::string_view> read_string_body();
  // At the first digit (after the '-' of a negative number).
  JsonResult<JsonNumber> read_number(bool positive);

  // Reads past one whole value of any shape (checking its syntax) without keeping it.
  JsonStatus skip_value();
  // At the first byte of a value that does not have the expected shape: reads the value and
  // gives "invalid type: {found}, expected {expected}" after it ("map" and "sequence" before
  // their bracket), or the syntax error met on the way.
  JsonError invalid_type_here(std::string_view expected);

 private:
  int peek_byte() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  bool peek_is_digit() const {
    const int c = peek_byte();
    return c >= '0' && c <= '9';
  }
  JsonStatus read_escape();
  JsonStatus read_unicode_escape();
  JsonResult<uint16_t> read_hex_escape();
  JsonStatus skip_number();

  std::string_view text_;
  size_t index_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;  // strings with escapes
};

// How read_any builds a tree of `Value`: a struct whose `value` variant holds std::nullptr_t,
// bool, uint64_t, int64_t, double, std::string, Array and Object. Specialised with
//   using Array = ...; using Object = ...;
//   static void add_member(Object&, std::string key, Value&& value);
template <typename Value>
struct JsonTreeTraits;

// Reads one whole value into a tree (nesting limited).
template <typename Value>
JsonStatus read_any(JsonReader& reader, Value& out) {
  using Traits = JsonTreeTraits<Value>;
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  switch (*peek) {
    case 'n':
      reader.advance();
      POLICY_JSON_TRY(reader.read_literal("ull"));
      out.value = nullptr;
      return {};
    case 't':
      reader.advance();
      POLICY_JSON_TRY(reader.read_literal("rue"));
      out.value = true;
      return {};
    case 'f':
      reader.advance();
      POLICY_JSON_TRY(reader.read_literal("alse"));
      out.value = false;
      return {};
    case '"': {
      reader.advance();
      JsonResult<std::string_view> text = reader.read_string_body();
      if (!text)
        return std::unexpected(std::move(text.error()));
      out.value = std::string(*text);
      return {};
    }
    case '[': {
      POLICY_JSON_TRY(reader.enter_nested());
      reader.advance();
      typename Traits::Array items;
      const JsonStatus read = [&]() -> JsonStatus {
        for (bool first = true;;) {
          const JsonResult<bool> more = reader.next_element(first);
          if (!more)
            return std::unexpected(more.error());
          if (!*more)
            return {};
          items.emplace_back();
          POLICY_JSON_TRY(read_any(reader, items.back()));
        }
      }();
      reader.leave_nested();
      const JsonStatus ended = reader.end_array();
      if (!read)
        return read;
      if (!ended)
        return ended;
      out.value = std::move(items);
      return {};
    }
    case '{': {
      POLICY_JSON_TRY(reader.enter_nested());
      reader.advance();
      typename Traits::Object members;
      const JsonStatus read = [&]() -> JsonStatus {
        for (bool first = true;;) {
          const JsonResult<std::optional<std::string_view>> key = reader.next_key(first);
          if (!key)
            return std::unexpected(key.error());
          if (!*key)
            return {};
          std::string name(**key);
          POLICY_JSON_TRY(reader.object_colon());
          Value member;
          POLICY_JSON_TRY(read_any(reader, member));
          Traits::add_member(members, std::move(name), std::move(member));
        }
      }();
      reader.leave_nested();
      const JsonStatus ended = reader.end_object();
      if (!read)
        return read;
      if (!ended)
        return ended;
      out.value = std::move(members);
      return {};
    }
    default:
      break;
  }
  if (*peek != '-' && (*peek < '0' || *peek > '9'))
    return std::unexpected(reader.peek_error("expected value"));
  const bool positive = *peek != '-';
  if (!positive)
    reader.advance();
  const JsonResult<JsonNumber> number = reader.read_number(positive);
  if (!number)
    return std::unexpected(number.error());
  switch (number->kind) {
    case JsonNumber::Kind::kUnsigned:
      out.value = number->unsigned_value;
      break;
    case JsonNumber::Kind::kNegative:
      out.value = number->negative_value;
      break;
    case JsonNumber::Kind::kFloat:
      out.value = number->float_value;
      break;
  }
  return {};
}

}  // namespace sandbox::policy
