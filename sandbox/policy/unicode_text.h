// Unicode-aware trimming and lower-casing of host names and rule texts, so that a host written
// with non-ASCII white space or capitals compares like its plain form.
#pragma once

#include <string>
#include <string_view>

namespace sandbox::policy {

// `text` without leading and trailing characters of the Unicode White_Space property. Bytes that
// are not well-formed UTF-8 count as non-space.
std::string_view trim_unicode_space(std::string_view text);

// The full Unicode lower-case mapping of `text` (one character may become several, as
// U+0130 does). Text that is not well-formed UTF-8 has only its ASCII letters lowered.
std::string to_lower_full(std::string_view text);

// `text` without its trailing '.' characters: "a.b.." gives "a.b".
std::string_view strip_trailing_dots(std::string_view text);

}  // namespace sandbox::policy
