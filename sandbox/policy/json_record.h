// Records read from JSON by a schema: a record type lists its fields once (key, how the value
// is read, what an absent key means) and read_record fills a record from either form the
// documents allow: an object with exact, case-sensitive keys (foreign keys skipped, a repeated
// key an error when it is read), or an array of the fields in declaration order (missing
// trailing fields absent, one element too many "trailing characters").
//
// The from_text shapes read one value of a field straight from the JSON text; each gives the
// standard message when the value has another shape. Errors that concern the record as a whole
// (missing, repeated, wrong length) have no position of their own: the record's reader gives
// them the position after the record's closing bracket (see JsonReader::end_object).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/policy/json_reader.h"

namespace sandbox::policy {

// What a field takes when its key is missing or an array form ends before it.
enum class Absent : uint8_t {
  kDefault,            // the record's own default value, in both forms
  kRequired,           // "missing field `{}`"; in the array form "invalid length {i}, ..."
  kNoneUnlessInArray,  // an optional member: none when its key is missing, but an array form
                       // that ends before it is too short
};

template <typename Record, typename Source>
struct FieldReader {
  std::string_view key;
  JsonStatus (*read)(Source& source, Record& record);
  Absent absent = Absent::kDefault;
};

template <typename Record, typename Source>
struct RecordSchema {
  std::string_view name;  // "struct NetworkPolicy": what a value of another shape was expected as
  std::span<const FieldReader<Record, Source>> fields;
};

namespace record_detail {

template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Record = C;
};

template <typename Shape, auto Member, typename Source>
JsonStatus read_member(Source& source, typename MemberOf<decltype(Member)>::Record& record) {
  return Shape::read(source, record.*Member);
}

// Whether the array form must hold the field at `index` or a later one; the error if so.
template <typename Record, typename Source>
std::optional<JsonError> short_array(const RecordSchema<Record, Source>& schema, size_t index) {
  for (size_t i = index; i < schema.fields.size(); ++i) {
    if (schema.fields[i].absent != Absent::kDefault) {
      return JsonError{
          invalid_length_message(i, std::string(schema.name) + " with " +
                                        std::to_string(schema.fields.size()) + " elements"),
          std::nullopt};
    }
  }
  return std::nullopt;
}

template <typename Record, typename Source>
int field_index(const RecordSchema<Record, Source>& schema, std::string_view key) {
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if (schema.fields[i].key == key)
      return static_cast<int>(i);
  }
  return -1;
}

template <typename Record, typename Source>
JsonStatus check_missing(const RecordSchema<Record, Source>& schema, uint32_t seen) {
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    if ((seen >> i & 1) == 0 && schema.fields[i].absent == Absent::kRequired)
      return json_fail(missing_field_message(schema.fields[i].key));
  }
  return {};
}

template <typename Record>
JsonStatus read_object_members(JsonReader& reader, const RecordSchema<Record, JsonReader>& schema,
                               Record& out) {
  uint32_t seen = 0;
  for (bool first = true;;) {
    const JsonResult<std::optional<std::string_view>> key = reader.next_key(first);
    if (!key)
      return std::unexpected(key.error());
    if (!*key)
      break;
    const int index = field_index(schema, **key);
    if (index < 0) {
      POLICY_JSON_TRY(reader.object_colon());
      POLICY_JSON_TRY(reader.skip_value());
      continue;
    }
    if (seen >> index & 1)
      return json_fail(duplicate_field_message(schema.fields[index].key));
    seen |= uint32_t{1} << index;
    POLICY_JSON_TRY(reader.object_colon());
    POLICY_JSON_TRY(schema.fields[index].read(reader, out));
  }
  return check_missing(schema, seen);
}

template <typename Record>
JsonStatus read_array_members(JsonReader& reader, const RecordSchema<Record, JsonReader>& schema,
                              Record& out) {
  bool first = true;
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const JsonResult<bool> more = reader.next_element(first);
    if (!more)
      return std::unexpected(more.error());
    if (!*more) {
      if (std::optional<JsonError> error = short_array(schema, i))
        return std::unexpected(std::move(*error));
      return {};
    }
    POLICY_JSON_TRY(schema.fields[i].read(reader, out));
  }
  return {};
}

}  // namespace record_detail

// A field of `Record` read by `Shape` into `Member`, for a record read from `Source`.
template <typename Shape, auto Member, typename Source = JsonReader>
constexpr FieldReader<typename record_detail::MemberOf<decltype(Member)>::Record, Source> field(
    std::string_view key, Absent absent = Absent::kDefault) {
  return {key, &record_detail::read_member<Shape, Member, Source>, absent};
}

// Reads a record from the text: an object or an array, else "invalid type: {}, expected
// {schema.name}".
template <typename Record>
JsonStatus read_record(JsonReader& reader, const RecordSchema<Record, JsonReader>& schema,
                       Record& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != '[' && *peek != '{')
    return std::unexpected(reader.invalid_type_here(schema.name));
  const bool array = *peek == '[';
  POLICY_JSON_TRY(reader.enter_nested());
  reader.advance();
  const JsonStatus read = array ? record_detail::read_array_members(reader, schema, out)
                                : record_detail::read_object_members(reader, schema, out);
  reader.leave_nested();
  const JsonStatus ended = array ? reader.end_array() : reader.end_object();
  if (!read)
    return std::unexpected(reader.positioned(read.error()));
  return ended;
}

// `text` as a whole document holding one record of `schema` and nothing after it but white
// space; an error is its message text with the line and column.
template <typename Record>
std::expected<Record, std::string> read_record_document(
    std::string_view text, const RecordSchema<Record, JsonReader>& schema) {
  JsonReader reader(text);
  Record record;
  JsonStatus status = read_record(reader, schema, record);
  if (status)
    status = reader.end_document();
  if (!status)
    return std::unexpected(json_error_text(status.error(), text));
  return record;
}

// The index of the variant named by the string at the reader ("unknown variant" after its
// closing quote), else "invalid type: {}, expected variant identifier".
JsonResult<size_t> read_variant_name(JsonReader& reader, std::span<const std::string_view> names);

// Shapes of values read straight from the text.
namespace from_text {

// An integer from 0 to 4294967295: "invalid type" for other values, "invalid value" for a
// negative or larger integer; both "expected u32".
struct U32 {
  static JsonStatus read(JsonReader& reader, uint32_t& out);
};

// true or false, else "expected a boolean".
struct Bool {
  static JsonStatus read(JsonReader& reader, bool& out);
};

// A string, else "expected a string".
struct String {
  static JsonStatus read(JsonReader& reader, std::string& out);
};

// An array of strings, else "expected a sequence" (an element: "expected a string").
struct StringList {
  static JsonStatus read(JsonReader& reader, std::vector<std::string>& out);
};

// null, else "expected unit".
struct Unit {
  static JsonStatus read(JsonReader& reader);
};

// An enum of unit variants, written as its name or as an object whose one key is the name and
// whose value is null. `Names` lists the names by the enum's values, from 0.
template <typename Enum, const auto& Names>
struct UnitEnum {
  static JsonStatus read(JsonReader& reader, Enum& out);
};

// null gives none; any other value is read by `Shape`.
template <typename Shape>
struct Optional {
  template <typename T>
  static JsonStatus read(JsonReader& reader, std::optional<T>& out) {
    if (reader.skip_space() == 'n') {
      reader.advance();
      POLICY_JSON_TRY(reader.read_literal("ull"));
      out.reset();
      return {};
    }
    return Shape::read(reader, out.emplace());
  }
};

// A nested record; null is refused like any other value that is no object or array.
template <typename Record, const auto& Schema>
struct Nested {
  static JsonStatus read(JsonReader& reader, Record& out) {
    return read_record(reader, Schema, out);
  }
  static JsonStatus read(JsonReader& reader, std::optional<Record>& out) {
    return read_record(reader, Schema, out.emplace());
  }
};

template <typename Enum, const auto& Names>
JsonStatus UnitEnum<Enum, Names>::read(JsonReader& reader, Enum& out) {
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek == '"') {
    const JsonResult<size_t> index = read_variant_name(reader, Names);
    if (!index)
      return std::unexpected(index.error());
    out = static_cast<Enum>(*index);
    return {};
  }
  if (*peek != '{')
    return std::unexpected(reader.peek_error("expected value"));
  POLICY_JSON_TRY(reader.enter_nested());
  reader.advance();
  const JsonResult<size_t> index = [&]() -> JsonResult<size_t> {
    const JsonResult<size_t> name = read_variant_name(reader, Names);
    if (!name)
      return name;
    POLICY_JSON_TRY(reader.object_colon());
    POLICY_JSON_TRY(Unit::read(reader));
    return name;
  }();
  reader.leave_nested();
  if (!index)
    return std::unexpected(index.error());
  const std::optional<char> close = reader.skip_space();
  if (!close)
    return std::unexpected(reader.error("EOF while parsing an object"));
  if (*close != '}')
    return std::unexpected(reader.error("expected value"));
  reader.advance();
  out = static_cast<Enum>(*index);
  return {};
}

}  // namespace from_text

}  // namespace sandbox::policy
