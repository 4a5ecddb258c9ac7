/*
 * Orders environment entries and lays them out as a UTF-16 block, with ICU doing the conversion
 * and the upper-casing. env_key_less and sort_env_entries each spell out the same ordering rule,
 * so a change to one has to be made in the other. environment_block does not sort; a caller that
 * wants the Windows order sorts first.
 */
#include "sandbox/runner/environment_block.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace sandbox::runner {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// The name after full upper-casing (one character may become several: "ß" gives "SS"), in UTF-8.
std::string upper_key(std::string_view name) {
  std::string key;
  // The root locale keeps the key independent of the user's language; Turkish rules, for example,
  // would turn "i" into a dotted capital.
  from_utf8(name).toUpper(icu::Locale::getRoot()).toUTF8String(key);
  return key;
}

}  // namespace

std::u16string encode_wide(std::string_view text) {
  const icu::UnicodeString wide = from_utf8(text);
  return std::u16string(wide.getBuffer(), static_cast<size_t>(wide.length()));
}

bool env_key_less(const EnvEntry& a, const EnvEntry& b) {
  const std::string upper_a = upper_key(a.first);
  const std::string upper_b = upper_key(b.first);
  if (upper_a != upper_b)
    return upper_a < upper_b;
  return a.first < b.first;
}

void sort_env_entries(std::vector<EnvEntry>& entries) {
  // Each name is upper-cased once, not once per comparison.
  struct Keyed {
    std::string upper;
    EnvEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (EnvEntry& entry : entries) {
    std::string upper = upper_key(entry.first);
    // The key is computed before this move, which empties the entry it is read from.
    keyed.push_back({std::move(upper), std::move(entry)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.upper != b.upper)
      return a.upper < b.upper;
    return a.entry.first < b.entry.first;
  });
  for (size_t i = 0; i < keyed.size(); ++i)
    entries[i] = std::move(keyed[i].entry);
}

std::u16string environment_block(std::span<const EnvEntry> entries) {
  std::u16string block;
  for (const EnvEntry& entry : entries) {
    block += encode_wide(entry.first);
    block += u'=';
    block += encode_wide(entry.second);
    block += u'\0';
  }
  // With no entries this is the only unit in the block.
  block += u'\0';
  return block;
}

}  // namespace sandbox::runner
