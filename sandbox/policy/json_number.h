// The shortest form of a double in the JSON text the policy layer writes. Strings are quoted by
// common/quoted_text.h.
#pragma once

#include <string>
#include <string_view>

namespace sandbox::policy {

// The shortest decimal form that reads back as the same (finite) double, laid out as JSON
// writers commonly do: "1.0" and "-0.0" for whole numbers up to 16 digits, "0.001" down to
// 1e-5, and exponent form otherwise ("1e16", "1.5e-7").
void append_shortest_double(std::string& out, double value);

}  // namespace sandbox::policy
