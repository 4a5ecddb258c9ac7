/*
 * Copies scan records into nested JavaScript arrays, one inner array per record, in the order of
 * the input vector. Text fields and list items go through one helper that reuses a single empty
 * string.
 */
#include "proclist/addon/records_to_js.h"

#include <string>

namespace proclist::addon {
namespace {

// `empty` is one empty string shared by every empty field (most of them are).
Napi::Value text(Napi::Env env, const std::string& value, const Napi::String& empty) {
  // The length is passed along, so a zero byte inside the text does not cut it short.
  return value.empty() ? empty : Napi::String::New(env, value.data(), value.size());
}

}  // namespace

Napi::Array records_to_js(Napi::Env env, const std::vector<scan::ProcessRecord>& records) {
  const Napi::String empty = Napi::String::New(env, "", 0);
  Napi::Array result = Napi::Array::New(env);
  uint32_t k = 0;
  for (const scan::ProcessRecord& record : records) {
    // Fields are known by position alone, so moving an index changes what the JavaScript side
    // reads.
    Napi::Array element = Napi::Array::New(env, 9);
    element.Set(0u, Napi::Number::New(env, record.pid));
    element.Set(1u, Napi::Number::New(env, record.ppid));
    element.Set(2u, text(env, record.name, empty));
    element.Set(3u, text(env, record.extra_text_a, empty));
    // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
    element.Set(4u, Napi::Number::New(env, static_cast<double>(record.cpu_time_ms)));
    element.Set(5u, Napi::Number::New(env, static_cast<double>(record.working_set_mib)));
    // An empty `extra_list` still gives an array of length 0, so entry 6 has the same type in each
    // record.
    Napi::Array list = Napi::Array::New(env, record.extra_list.size());
    uint32_t i = 0;
    for (const std::string& item : record.extra_list)
      list.Set(i++, text(env, item, empty));
    element.Set(6u, list);
    element.Set(7u, text(env, record.extra_text_b, empty));
    element.Set(8u, text(env, record.extra_text_c, empty));
    result.Set(k++, element);
  }
  return result;
}

}  // namespace proclist::addon
