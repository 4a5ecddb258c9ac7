// Code definitions of one source file: the language comes from the path's extension, the text is
// parsed with that language's tree-sitter grammar, and one fixed query per language captures the
// nodes that name a definition. Every capture becomes a Definition whose columns count UTF-16
// code units, the unit editors use, so they are computed from our own line starts rather than
// taken from the parser (which counts bytes).
//
// Extraction never fails loudly: a file it cannot handle yields fewer definitions or none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace dovra::definitions {

enum class DefinitionLanguage : uint8_t {
  kTypeScript = 0,
  kTsx = 1,
  kJavaScript = 2,
  kPython = 3,
  kGo = 4,
  kRust = 5,
  kJava = 6,
  kC = 7,
  kCpp = 8,
  kCSharp = 9,
  kRuby = 10,
  kPhp = 11,
};
inline constexpr size_t kDefinitionLanguageCount = 12;

// Numbered in the alphabetical order of the capture names; stored on disk as the number plus 1.
enum class DefinitionKind : uint8_t {
  kAnnotation = 0,
  kClass = 1,
  kConstant = 2,
  kConstructor = 3,
  kDelegate = 4,
  kEnum = 5,
  kEnumMember = 6,
  kField = 7,
  kFunction = 8,
  kInterface = 9,
  kMacro = 10,
  kMethod = 11,
  kModule = 12,
  kNamespace = 13,
  kProperty = 14,
  kRecord = 15,
  kStruct = 16,
  kTrait = 17,
  kType = 18,
  kUnion = 19,
  kVariable = 20,
};
inline constexpr size_t kDefinitionKindCount = 21;

// The capture name of a kind ("enum_member" for kEnumMember).
std::string_view definition_kind_name(DefinitionKind kind);
// The kind whose name is exactly `capture_name`, if any.
std::optional<DefinitionKind> definition_kind_from_name(std::string_view capture_name);

// The largest text that is parsed; longer files yield no definitions.
inline constexpr size_t kMaxDefinitionSourceBytes = 524288;

// The language selected by the text after the last '.' of the whole path, ASCII-lower-cased.
std::optional<DefinitionLanguage> definition_language_for_path(std::string_view path);
// The query of a language (Tsx shares the TypeScript text).
std::string_view definition_query(DefinitionLanguage language);
// The grammar entry point of a language (tree_sitter_typescript, tree_sitter_tsx, ...).
const TSLanguage* definition_grammar(DefinitionLanguage language);

struct Definition {
  std::string name;  // the captured node's source text
  uint32_t start_line = 0;
  uint32_t start_column = 0;  // UTF-16 code units from the start of the line
  uint32_t end_line = 0;
  uint32_t end_column = 0;  // exclusive
  DefinitionKind kind = DefinitionKind::kAnnotation;

  bool operator==(const Definition&) const = default;
};

// One worker's parsers and compiled queries, at most one per language, made on first use and kept
// until the cache is released; also the worker's scratch buffers. Never shared between threads;
// may be moved to another thread between calls.
class LanguageQueryCache {
 public:
  // Where the grammars come from; tests substitute broken ones.
  using GrammarSource = const TSLanguage* (*)(DefinitionLanguage);

  LanguageQueryCache();
  explicit LanguageQueryCache(GrammarSource grammars);
  ~LanguageQueryCache();
  LanguageQueryCache(LanguageQueryCache&&) noexcept;
  LanguageQueryCache& operator=(LanguageQueryCache&&) noexcept;
  LanguageQueryCache(const LanguageQueryCache&) = delete;
  LanguageQueryCache& operator=(const LanguageQueryCache&) = delete;

  // True when the language's parser and query are ready in this cache.
  bool has_entry(DefinitionLanguage language) const;

 private:
  friend std::vector<Definition> extract_definitions(std::string_view, std::string_view,
                                                     LanguageQueryCache&);
  struct State;
  std::unique_ptr<State> state_;
};

// The definitions of one file, in the order the query reports its captures. `path` is used only
// for its extension.
std::vector<Definition> extract_definitions(std::string_view content, std::string_view path,
                                            LanguageQueryCache& cache);

}  // namespace dovra::definitions
