/*
 * Trims white space and lower-cases UTF-8 text with ICU's character data, and cuts trailing dots.
 * Trimming and cutting return views into the caller's text, while lower-casing returns a new
 * string. The ICU case map is opened on first use and then shared.
 */
#include "sandbox/policy/unicode_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

#include "common/ascii.h"
#include "common/fatal.h"
#include "common/utf8.h"

namespace sandbox::policy {
namespace {

// Decodes the well-formed sequence of `length` bytes at `s`.
UChar32 decode(const unsigned char* s, size_t length) {
  // Each continuation byte adds six bits: E2 80 A8 gives 2 << 12 | 0 << 6 | 0x28, which is U+2028.
  switch (length) {
    case 1:
      return s[0];
    case 2:
      return (s[0] & 0x1F) << 6 | (s[1] & 0x3F);
    case 3:
      return (s[0] & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    default:
      return (s[0] & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
  }
}

bool is_space(UChar32 c) {
  if (c < 0x80)
    return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's case mapping: no language-specific rules.
UCaseMap* root_case_map() {
  // A local static is initialised once, even when several threads make the first call together.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> opened(ucasemap_open("", 0, &status));
    common::check(U_SUCCESS(status) && opened != nullptr, "ICU case map should open");
    return opened;
  }();
  return map.get();
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = common::utf8_sequence_length(text.substr(begin));
    if (length == 0 || !is_space(decode(s + begin, length)))
      break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = end - 1;
    // Four bytes is the longest UTF-8 sequence, so the step back ends there.
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80)
      --start;
    const size_t length = common::utf8_sequence_length(text.substr(start, end - start));
    // A length that does not reach `end` means stray bytes, which stay in the text.
    if (length != end - start || !is_space(decode(s + start, length)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
  std::string out(text);
  if (is_ascii(text) || !common::is_valid_utf8(text)) {
    for (char& c : out)
      c = common::ascii_lower(c);
    return out;
  }
  // Lower-casing can lengthen the text; ICU reports the length it needs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU calls return at once when the status already holds an
    // error.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_SUCCESS(status)) {
      // The result may be shorter than the buffer.
      out.resize(static_cast<size_t>(length));
      return out;
    }
    common::check(status == U_BUFFER_OVERFLOW_ERROR, "ICU lower-casing should succeed");
    // U+0130 alone takes two bytes but lowers to three, so the first attempt overflows and the
    // second has room.
    out.resize(static_cast<size_t>(length));
  }
  common::fatal("ICU lower-casing should fit the length it asked for");
}

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.')
    text.remove_suffix(1);
  return text;
}

}  // namespace sandbox::policy
