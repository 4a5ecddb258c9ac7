// A JSON value kept whole and uninterpreted (the network policy inside the policy file), and
// its compact text form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sandbox::policy {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys in ascending byte order; a repeated key keeps its last value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

struct JsonValue {
  // A number keeps how it was written: a non-negative integer that fits in 64 bits, a negative
  // one that fits, or anything else as a double.
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      value;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
};

// Reads a whole JSON text (the usual syntax rules; no duplicate-key check); null when it cannot
// be read.
JsonValue parse_json_value(std::string_view text);

// No white space between tokens, object keys in ascending byte order, strings escaped as JSON
// requires, integers in decimal and other numbers in the shortest form that reads back to the
// same double.
std::string write_compact_json(const JsonValue& value);

}  // namespace sandbox::policy
