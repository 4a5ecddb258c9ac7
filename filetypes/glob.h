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
// valid UTF-8 is a character of its own that only `*`, `?` and negated classes match.
//
// A set is queried once per file of every commit, so it avoids running the general matcher where
// it can: nearly every glob of the file-type table is a literal name ("Makefile") or a star and a
// suffix that begins with a dot ("*.rs"), and a class with few members expands into several of
// those ("*.[ch]pp" into "*.cpp" and "*.hpp"). These go into two hash maps: one lookup for the
// whole name and one per dot of the name. The remaining globs run a small automaton whose state is
// a bit set, each behind a cheap check of its literal prefix, suffix and longest inner literal.
// Everything is read-only after construction and a query allocates nothing, so any number of
// threads may query one set at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Glob indices, ascending, without repeats.
  using IndexMap = std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>>;

  template <typename Visit>
  void visit_matches(std::string_view candidate, Visit&& visit) const;

  std::vector<CompiledGlob> globs_;
  IndexMap names_;
  IndexMap suffixes_;                      // every key begins with '.'
  std::vector<uint32_t> automaton_globs_;  // descending
};

}  // namespace filetypes
