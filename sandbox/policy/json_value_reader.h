// Reading a JsonValue from the middle of a document (the network policy inside the policy file).
#pragma once

#include "sandbox/policy/json_reader.h"
#include "sandbox/policy/json_value.h"

namespace sandbox::policy {

// One whole value, nesting limited; a repeated key keeps its last value.
JsonStatus read_json_value(JsonReader& reader, JsonValue& out);

}  // namespace sandbox::policy
