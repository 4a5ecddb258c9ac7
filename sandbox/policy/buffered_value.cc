/*
 * Turns buffered JSON values into typed results: strings, booleans, string lists, path-list maps
 * and the index of an enum name. Each reader first checks which alternative the variant holds, and
 * on a mismatch fails with a message that names the value through describe_buffered. The composite
 * readers build on the simple ones, a map reading its lists through StringList and a list its
 * elements through String. They collect into a local and move it to `out` at the end, so a failed
 * read leaves `out` as it was.
 */
#include "sandbox/policy/buffered_value.h"

namespace sandbox::policy {

std::string describe_buffered(const BufferedValue& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(uint64_t n) const {
      // The kind tells which of the three number slots counts; the other two are filled with zero.
      return describe_number({JsonNumber::Kind::kUnsigned, n, 0, 0});
    }
    std::string operator()(int64_t n) const {
      return describe_number({JsonNumber::Kind::kNegative, 0, n, 0});
    }
    std::string operator()(double d) const {
      return describe_number({JsonNumber::Kind::kFloat, 0, 0, d});
    }
    std::string operator()(const std::string& s) const { return describe_string(s); }
    std::string operator()(const BufferedArray&) const { return "sequence"; }
    std::string operator()(const BufferedMembers&) const { return "map"; }
  };
  return std::visit(Describe{}, value.value);
}

namespace from_buffer {

JsonStatus String::read(const BufferedValue& value, std::string& out) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr)
    return json_fail(invalid_type_message(describe_buffered(value), "a string"));
  out = *text;
  return {};
}

JsonStatus Bool::read(const BufferedValue& value, bool& out) {
  const auto* flag = std::get_if<bool>(&value.value);
  if (flag == nullptr)
    return json_fail(invalid_type_message(describe_buffered(value), "a boolean"));
  out = *flag;
  return {};
}

JsonStatus StringList::read(const BufferedValue& value, std::vector<std::string>& out) {
  const auto* items = std::get_if<BufferedArray>(&value.value);
  if (items == nullptr)
    return json_fail(invalid_type_message(describe_buffered(value), "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(items->size());
  // emplace_back returns the new element, so each string is read straight into its place in the
  // list.
  for (const BufferedValue& item : *items)
    POLICY_JSON_TRY(String::read(item, texts.emplace_back()));
  out = std::move(texts);
  return {};
}

JsonStatus OptionalPathListMap::read(const BufferedValue& value, std::optional<Map>& out) {
  // null is a valid value here, and it also clears a map that `out` already held.
  if (std::holds_alternative<std::nullptr_t>(value.value)) {
    out.reset();
    return {};
  }
  const auto* members = std::get_if<BufferedMembers>(&value.value);
  if (members == nullptr)
    return json_fail(invalid_type_message(describe_buffered(value), "a map"));
  Map map;
  for (const auto& [key, list] : *members) {
    std::vector<std::string> paths;
    POLICY_JSON_TRY(StringList::read(list, paths));
    // The buffer keeps repeated keys, so {"a": ["x"], "a": ["y"]} ends with "y", where a plain
    // insert would keep "x". The earlier list is still read, and an invalid one fails the whole
    // map even though a later one would replace it.
    map.insert_or_assign(key, std::move(paths));
  }
  out = std::move(map);
  return {};
}

JsonResult<size_t> read_unit_variant(const BufferedValue& value,
                                     std::span<const std::string_view> names) {
  const std::string* name = std::get_if<std::string>(&value.value);
  const BufferedValue* payload = nullptr;
  if (name == nullptr) {
    const auto* members = std::get_if<BufferedMembers>(&value.value);
    if (members == nullptr)
      return json_fail(invalid_type_message(describe_buffered(value), "string or map"));
    // An empty object fails here too, which is what makes the front() calls below valid.
    if (members->size() != 1)
      return json_fail(invalid_value_message("map", "map with a single key"));
    name = &members->front().first;
    payload = &members->front().second;
  }
  // The position found is the result, and UnitEnum casts it to the enum, so `names` must follow
  // the order of the enumerators, counted from 0.
  size_t index = 0;
  while (index < names.size() && names[index] != *name)
    ++index;
  if (index == names.size())
    return json_fail(unknown_variant_message(*name, names));
  // A bare string has no payload to check. In the object form {"a": null} and {"a": {}} pass,
  // while {"a": []} and {"a": 1} fail.
  if (payload != nullptr) {
    const auto* members = std::get_if<BufferedMembers>(&payload->value);
    const bool unit = std::holds_alternative<std::nullptr_t>(payload->value) ||
                      (members != nullptr && members->empty());
    if (!unit)
      return json_fail(invalid_type_message(describe_buffered(*payload), "unit"));
  }
  return index;
}

}  // namespace from_buffer

}  // namespace sandbox::policy
