// A JSON value held in memory exactly as written (object members in their order, repeated keys
// kept), and records read from such a value. The sandbox policy is read in two stages: its
// members are buffered while the tag "type" is looked for (it may stand anywhere), then the
// variant the tag names reads its fields from the buffer. Errors of the second stage have no
// position; the document's reader gives them its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sandbox/policy/json_reader.h"
#include "sandbox/policy/json_record.h"

namespace sandbox::policy {

struct BufferedValue;
using BufferedArray = std::vector<BufferedValue>;
using BufferedMembers = std::vector<std::pair<std::string, BufferedValue>>;

struct BufferedValue {
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, BufferedArray,
               BufferedMembers>
      value;
};

template <>
struct JsonTreeTraits<BufferedValue> {
  using Array = BufferedArray;
  using Object = BufferedMembers;
  static void add_member(BufferedMembers& members, std::string key, BufferedValue&& value) {
    members.emplace_back(std::move(key), std::move(value));
  }
};

// How messages name the value ("null", "integer `5`", "map", ...).
std::string describe_buffered(const BufferedValue& value);

namespace buffer_detail {

template <typename Record>
JsonStatus read_members(const BufferedMembers& members,
                        const RecordSchema<Record, const BufferedValue>& schema, Record& out) {
  uint32_t seen = 0;
  for (const auto& [key, value] : members) {
    const int index = record_detail::field_index(schema, key);
    if (index < 0)
      continue;
    if (seen >> index & 1)
      return json_fail(duplicate_field_message(schema.fields[index].key));
    seen |= uint32_t{1} << index;
    POLICY_JSON_TRY(schema.fields[index].read(value, out));
  }
  return record_detail::check_missing(schema, seen);
}

template <typename Record>
JsonStatus read_elements(const BufferedArray& items,
                         const RecordSchema<Record, const BufferedValue>& schema, Record& out) {
  const size_t count = schema.fields.size();
  for (size_t i = 0; i < count; ++i) {
    if (i == items.size()) {
      if (std::optional<JsonError> error = record_detail::short_array(schema, i))
        return std::unexpected(std::move(*error));
      return {};
    }
    POLICY_JSON_TRY(schema.fields[i].read(items[i], out));
  }
  if (items.size() > count)
    return json_fail(invalid_length_message(items.size(), elements_in_sequence(count)));
  return {};
}

}  // namespace buffer_detail

// Fills a record from a buffered object (members in written order, foreign keys ignored) or
// array (the fields by position; elements left over are "invalid length").
template <typename Record>
JsonStatus read_record(const BufferedValue& value,
                       const RecordSchema<Record, const BufferedValue>& schema, Record& out) {
  if (const auto* members = std::get_if<BufferedMembers>(&value.value))
    return buffer_detail::read_members(*members, schema, out);
  if (const auto* items = std::get_if<BufferedArray>(&value.value))
    return buffer_detail::read_elements(*items, schema, out);
  return json_fail(invalid_type_message(describe_buffered(value), schema.name));
}

// Shapes of values read from a buffer.
namespace from_buffer {

// A string, else "expected a string".
struct String {
  static JsonStatus read(const BufferedValue& value, std::string& out);
};

// true or false, else "expected a boolean".
struct Bool {
  static JsonStatus read(const BufferedValue& value, bool& out);
};

// An array of strings, else "expected a sequence" (an element: "expected a string").
struct StringList {
  static JsonStatus read(const BufferedValue& value, std::vector<std::string>& out);
};

// null gives none; else an object whose values are arrays of strings ("expected a map",
// "expected a sequence", "expected a string"); a repeated key keeps its last list.
struct OptionalPathListMap {
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  static JsonStatus read(const BufferedValue& value, std::optional<Map>& out);
};

// An enum of unit variants: its name, or an object with exactly one key, the name, whose value
// is null or an empty object. Checked in this order: the number of keys ("invalid value: map,
// expected map with a single key"), the name ("unknown variant"), the value ("expected unit");
// any other value is "expected string or map".
JsonResult<size_t> read_unit_variant(const BufferedValue& value,
                                     std::span<const std::string_view> names);

template <typename Enum, const auto& Names>
struct UnitEnum {
  static JsonStatus read(const BufferedValue& value, Enum& out) {
    const JsonResult<size_t> index = read_unit_variant(value, Names);
    if (!index)
      return std::unexpected(index.error());
    out = static_cast<Enum>(*index);
    return {};
  }
};

}  // namespace from_buffer

}  // namespace sandbox::policy
