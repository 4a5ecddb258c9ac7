// Globs over file names, compiled once, and a set of globs that reports which of them match a
// candidate.
//
// Pattern language: literal characters; `?` (one character); `*` (any run of characters);
// `[...]` (one character of a set, ranges such as `0-9`, negated by a leading '!' or '^', a '-'
// first or last is literal, a ']' first is literal); `{a,b}` (alternatives, not nested; empty
// alternatives are dropped); `**` as a whole path component (`**/x`, `x/**`, `x/**/y`) crosses
// directories, elsewhere it is a plain `*`. Matching is case-sensitive over the whole candidate,
// '/' is literal (never matched by `*`, `?` or a class), '\' is no escape but stands for '/', and
// an unclosed '[' is an error. Characters are UTF-8 code points; a byte that is not part of
// valid UTF-8 is a character of its own (matched by the same byte in the glob, `*`, `?` and
// negated classes).
//
// A set is queried once per file of every commit, so it avoids running the general matcher where
// it can: nearly every glob of the file-type table is a literal name ("Makefile") or a star and a
// suffix that begins with a dot ("*.rs"), and a class with few members expands into several of
// those ("*.[ch]pp" into "*.cpp" and "*.hpp"). These go into two hash maps: one lookup for the
// whole name and one per dot of the name. The remaining few (mostly license names such as
// "COPYING[.-]*") are bucketed by the first byte of their literal prefix, so a name meets only
// those that can start it, and run a small automaton whose state is a bit set, each behind a cheap
// check of its literal prefix, suffix and longest inner literal. Everything is read-only after
// construction and a query allocates nothing (unless a glob needs more than 64 automaton
// instructions), so any number of threads may query one set at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace filetypes {

class CompiledGlob {
 public:
  // The glob compiled, or a message that describes its fault.
  static std::expected<CompiledGlob, std::string> compile(std::string_view glob);

  const std::string& text() const { return text_; }
  bool is_match(std::string_view candidate) const;

 private:
  friend class GlobSet;
  friend class GlobCompiler;

  enum class Op : uint8_t { kUnit, kAnyNoSlash, kAnyUnit, kClass, kSplit, kJmp, kMatch };
  struct Inst {
    Op op;
    uint32_t arg;  // kUnit: the character; kClass: the class index; kSplit, kJmp: a target
    uint32_t alt;  // kSplit: the second target
  };
  struct Class {
    bool negated;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

  bool accepts(const Inst& inst, char32_t unit) const;
  bool run(std::string_view candidate) const;

  std::string text_;
  // The automaton: instructions, and for each instruction the set of instructions that consume
  // a character (or accept) reachable from it without consuming one, `words_` 64-bit words each.
  std::vector<Inst> program_;
  std::vector<Class> classes_;
  std::vector<uint64_t> closures_;
  size_t words_ = 0;
  uint32_t match_pc_ = 0;
  // Every name the glob matches, when it is a short list ("Makefile", "[Mm]akefile"); with
  // `expands_to_suffixes`, every suffix after a leading star instead ("*.[ch]pp").
  std::optional<std::vector<std::string>> expansion_;
  bool expands_to_suffixes_ = false;
  // Checks before running the automaton: a match begins with `prefix_`, ends with `suffix_` and
  // holds `inner_`.
  std::string prefix_;
  std::string suffix_;
  std::string inner_;
};

class GlobSet {
 public:
  // A glob's index is its position in `globs`.
  explicit GlobSet(std::vector<CompiledGlob> globs);

  size_t size() const { return globs_.size(); }

  // Fills `out` with the index of every glob that matches the whole candidate, ascending and
  // without repeats.
  void matches(std::string_view candidate, std::vector<size_t>& out) const;

  // The greatest index of a glob that matches the whole candidate.
  std::optional<size_t> greatest_match(std::string_view candidate) const;

 private:
  // Strings to lists of glob indices (ascending, without repeats): open addressing with linear
  // probing over a power-of-two table, keys and lists packed into two flat arrays.
  class KeyTable {
   public:
    void build(const std::vector<std::pair<std::string, uint32_t>>& entries);
    bool empty() const { return slots_.empty(); }
    // Cheap pre-check: whether any key has this length.
    bool may_hold_length(size_t length) const {
      return (length_mask_ >> std::min<size_t>(length, 63)) & 1;
    }
    // The list of `key`, empty when there is none.
    std::span<const uint32_t> find(std::string_view key) const;

   private:
    struct Slot {        // 16 bytes, so that more of the table stays in cache
      uint32_t tag = 0;  // the upper half of the key's hash
      uint32_t key_offset = 0;
      uint32_t key_length = 0;
      uint32_t list = 0;  // into indices_: the count, then the indices; 0 for an empty slot
    };
    std::vector<Slot> slots_;
    std::string keys_;
    std::vector<uint32_t> indices_ = {0};
    uint64_t length_mask_ = 0;
  };

  template <typename Visit>
  void visit_table_matches(std::string_view candidate, Visit&& visit) const;

  std::vector<CompiledGlob> globs_;
  KeyTable names_;
  KeyTable suffixes_;  // every key begins with '.'
  // Globs that run the automaton: those with a literal prefix by its first byte
  // (`by_first_byte_[bucket_start_[b]]` up to `bucket_start_[b + 1]`), the others in
  // `without_prefix_`; descending within each list.
  std::vector<uint32_t> by_first_byte_;
  std::array<uint32_t, 257> bucket_start_{};
  std::vector<uint32_t> without_prefix_;
};

}  // namespace filetypes
