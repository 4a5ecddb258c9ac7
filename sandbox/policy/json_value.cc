/*
 * Builds a JsonValue tree from JSON text and writes one back without white space. Reading is done
 * by the generic read_any, which this code supplies with JsonTreeTraits for JsonValue; writing
 * visits the variant and recurses through write, with every level appending to the same string.
 */
#include "sandbox/policy/json_value.h"

#include <cmath>

#include "common/quoted_text.h"
#include "sandbox/policy/json_number.h"
#include "sandbox/policy/json_value_reader.h"

namespace sandbox::policy {

// An explicit specialization must be declared before the first use that would instantiate it, so
// this stands above the calls of read_any.
template <>
struct JsonTreeTraits<JsonValue> {
  using Array = JsonArray;
  using Object = JsonObject;
  static void add_member(JsonObject& object, std::string key, JsonValue&& value) {
    // insert_or_assign replaces the earlier value of a repeated key, where emplace would keep it.
    object.insert_or_assign(std::move(key), std::move(value));
  }
};

namespace {

void write(std::string& out, const JsonValue& value) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(uint64_t n) const { out += std::to_string(n); }
    void operator()(int64_t n) const { out += std::to_string(n); }
    void operator()(double d) const {
      if (std::isfinite(d))
        append_shortest_double(out, d);
      else
        out += "null";  // JSON has no infinities; a parsed value never holds one
    }
    void operator()(const std::string& s) const { common::append_json_string(out, s); }
    void operator()(const JsonArray& items) const {
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
          out += ',';
        write(out, items[i]);
      }
      out += ']';
    }
    void operator()(const JsonObject& members) const {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first)
          out += ',';
        first = false;
        common::append_json_string(out, key);
        out += ':';
        write(out, member);
      }
      out += '}';
    }
  };
  std::visit(Writer{out}, value.value);
}

}  // namespace

JsonStatus read_json_value(JsonReader& reader, JsonValue& out) {
  return read_any(reader, out);
}

JsonValue parse_json_value(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  // "[1] 2" fills `value` with [1] before end_document refuses the rest, so failure returns a
  // fresh null instead of `value`. A caller cannot tell this from the text "null".
  if (!read_any(reader, value) || !reader.end_document())
    return JsonValue{};
  return value;
}

std::string write_compact_json(const JsonValue& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace sandbox::policy
