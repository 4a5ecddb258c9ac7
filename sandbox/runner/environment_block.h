// The command's environment as the system receives it: the entries sorted the way Windows wants
// its environment block sorted (without regard to case, by full Unicode upper-casing), and the
// UTF-16 block itself, whose length the diagnostics of a failed start report.
//
// Block layout: for every entry "{name}={value}" in UTF-16 followed by one zero unit, then one
// more zero unit after the last entry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox::runner {

using EnvEntry = std::pair<std::string, std::string>;  // name, value (UTF-8)

// The UTF-16 code units of a UTF-8 text, no terminator; characters above U+FFFF become surrogate
// pairs; bytes that are not UTF-8 become U+FFFD.
std::u16string encode_wide(std::string_view text);

// Whether entry `a` sorts before entry `b`: by the UTF-8 bytes of their names after full Unicode
// upper-casing, and between names equal that way by their raw bytes ("PATH" before "Path").
bool env_key_less(const EnvEntry& a, const EnvEntry& b);

// Sorts by env_key_less, stably.
void sort_env_entries(std::vector<EnvEntry>& entries);

// The block of `entries`, in their order.
std::u16string environment_block(std::span<const EnvEntry> entries);

}  // namespace sandbox::runner
