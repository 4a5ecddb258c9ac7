/*
 * Turns one source text into a list of named definitions with tree-sitter, using a grammar and a
 * query picked by the path's extension. extract_definitions turns away unsuitable text first, asks
 * the cache's State for a ready parser and compiled query, parses, then walks the captures in text
 * order and converts byte offsets to UTF-16 columns. State also holds scratch data that has to be
 * cleared for each file: the line starts and the ranges already seen. A refused file gives an
 * empty list and an unusable capture is skipped; neither is reported to the caller.
 */
#include "dovra/definitions/definition_extraction.h"

#include <tree_sitter/api.h>

#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/utf8.h"

extern "C" {
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace dovra::definitions {
namespace {

// Indexed by the numeric value of DefinitionKind, so the order must match the enum exactly.
// Swapping two entries would rename both kinds without any error.
constexpr std::array<std::string_view, kDefinitionKindCount> kKindNames = {
    "annotation", "class",    "constant",  "constructor", "delegate", "enum",   "enum_member",
    "field",      "function", "interface", "macro",       "method",   "module", "namespace",
    "property",   "record",   "struct",    "trait",       "type",     "union",  "variable",
};

struct ExtensionRule {
  std::string_view extension;
  DefinitionLanguage language;
};

// Keys are written in lower case because the lookup lowers the path's extension first; a key with
// a capital letter could not match.
constexpr ExtensionRule kExtensions[] = {
    {"ts", DefinitionLanguage::kTypeScript},  {"mts", DefinitionLanguage::kTypeScript},
    {"cts", DefinitionLanguage::kTypeScript}, {"tsx", DefinitionLanguage::kTsx},
    {"js", DefinitionLanguage::kJavaScript},  {"mjs", DefinitionLanguage::kJavaScript},
    {"cjs", DefinitionLanguage::kJavaScript}, {"jsx", DefinitionLanguage::kJavaScript},
    {"py", DefinitionLanguage::kPython},      {"pyi", DefinitionLanguage::kPython},
    {"go", DefinitionLanguage::kGo},          {"rs", DefinitionLanguage::kRust},
    {"java", DefinitionLanguage::kJava},      {"c", DefinitionLanguage::kC},
    {"h", DefinitionLanguage::kCpp},          {"cc", DefinitionLanguage::kCpp},
    {"hh", DefinitionLanguage::kCpp},         {"cpp", DefinitionLanguage::kCpp},
    {"cxx", DefinitionLanguage::kCpp},        {"c++", DefinitionLanguage::kCpp},
    {"hpp", DefinitionLanguage::kCpp},        {"hxx", DefinitionLanguage::kCpp},
    {"h++", DefinitionLanguage::kCpp},        {"cs", DefinitionLanguage::kCSharp},
    {"rb", DefinitionLanguage::kRuby},        {"php", DefinitionLanguage::kPhp},
};
// Length of the longest key in kExtensions ("java"). It sizes the buffer in
// definition_language_for_path, and a longer key added to the table could not match until this
// grows too.
constexpr size_t kLongestExtension = 4;

// The deleters let unique_ptr release tree-sitter's C objects, so the early returns further down
// need no cleanup of their own.
struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct QueryDeleter {
  void operator()(TSQuery* query) const { ts_query_delete(query); }
};
struct CursorDeleter {
  void operator()(TSQueryCursor* cursor) const { ts_query_cursor_delete(cursor); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

// Identifies a captured node by its position, so that a name caught by several query patterns is
// reported once.
struct RangeKey {
  uint32_t start_line, start_column, end_line, end_column;
  bool operator==(const RangeKey&) const = default;
};
struct RangeKeyHash {
  size_t operator()(const RangeKey& key) const {
    // Packs line and column of each end into 64 bits and mixes the two. A collision costs only
    // time, because the set still compares keys with operator==.
    uint64_t h = (uint64_t{key.start_line} << 32 | key.start_column) * 0x9E3779B97F4A7C15u;
    h ^=
        (uint64_t{key.end_line} << 32 | key.end_column) + 0x632BE59BD9B4E019u + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// The whole text in one chunk from the requested offset on.
const char* read_text(void* payload, uint32_t byte_index, TSPoint /*position*/,
                      uint32_t* bytes_read) {
  const auto* text = static_cast<const std::string_view*>(payload);
  // Zero bytes read is how the parser learns that the text has ended.
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text->size() - byte_index);
  return text->data() + byte_index;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so any other byte can start a character. The
// end of the text counts as a boundary too, which keeps the index in range.
bool is_char_boundary(std::string_view text, size_t offset) {
  return offset >= text.size() || (static_cast<uint8_t>(text[offset]) & 0xC0) != 0x80;
}

// UTF-16 code units of text[from, to): one per character, two for a character above U+FFFF
// (a four-byte sequence).
uint64_t utf16_units(std::string_view text, size_t from, size_t to) {
  uint64_t units = 0;
  for (size_t i = from; i < to; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    // A byte that is not a continuation byte adds one, and a lead byte from 0xF0 up adds a second.
    // "é😀" is C3 A9 F0 9F 98 80 and gives 1 + 0 + 2 + 0 + 0 + 0 = 3. Bytes are judged one by one,
    // so the counts of adjoining ranges can be added.
    units += static_cast<uint64_t>((c & 0xC0) != 0x80) + static_cast<uint64_t>(c >= 0xF0);
  }
  return units;
}

}  // namespace

// Lives on the heap, so moving a LanguageQueryCache hands over a pointer and leaves the entries
// where they are.
struct LanguageQueryCache::State {
  struct Entry {
    std::unique_ptr<TSParser, ParserDeleter> parser;
    std::unique_ptr<TSQuery, QueryDeleter> query;
    // Filled once when the query is compiled, which spares the capture loop any string comparison.
    // A capture name that is no kind holds nullopt.
    std::vector<std::optional<DefinitionKind>> capture_kinds;  // by capture id
  };

  explicit State(GrammarSource source) : grammars(source) {}

  // The ready entry of `language`, made on first use; null when its grammar or query fails
  // (nothing is kept, so the next file of the language tries again).
  Entry* entry(DefinitionLanguage language) {
    auto& slot = entries[static_cast<size_t>(language)];
    if (slot)
      return &*slot;
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    const TSLanguage* grammar = grammars(language);
    if (grammar == nullptr)
      return nullptr;
    const uint32_t version = ts_language_version(grammar);
    if (version < TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION ||
        version > TREE_SITTER_LANGUAGE_VERSION) {
      return nullptr;
    }
    if (!ts_parser_set_language(parser.get(), grammar))
      return nullptr;
    const std::string_view text = definition_query(language);
    uint32_t error_offset = 0;
    TSQueryError error_type = TSQueryErrorNone;
    // Compiling checks the query against this grammar, so a query naming node types the grammar
    // lacks gives null.
    std::unique_ptr<TSQuery, QueryDeleter> query(ts_query_new(
        grammar, text.data(), static_cast<uint32_t>(text.size()), &error_offset, &error_type));
    if (!query)
      return nullptr;
    Entry made{std::move(parser), std::move(query), {}};
    const uint32_t captures = ts_query_capture_count(made.query.get());
    made.capture_kinds.reserve(captures);
    for (uint32_t id = 0; id < captures; ++id) {
      uint32_t length = 0;
      const char* name = ts_query_capture_name_for_id(made.query.get(), id, &length);
      made.capture_kinds.push_back(definition_kind_from_name(std::string_view(name, length)));
    }
    // Stored only after every step has succeeded, so a filled slot holds both a parser with its
    // grammar set and a compiled query.
    slot.emplace(std::move(made));
    return &*slot;
  }

  GrammarSource grammars;
  std::array<std::optional<Entry>, kDefinitionLanguageCount> entries;
  // Reused from file to file.
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor;
  std::vector<uint32_t> line_starts;
  std::unordered_set<RangeKey, RangeKeyHash> taken_ranges;
};

LanguageQueryCache::LanguageQueryCache() : LanguageQueryCache(&definition_grammar) {}
LanguageQueryCache::LanguageQueryCache(GrammarSource grammars)
    : state_(std::make_unique<State>(grammars)) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to destroy it.
LanguageQueryCache::~LanguageQueryCache() = default;
LanguageQueryCache::LanguageQueryCache(LanguageQueryCache&&) noexcept = default;
LanguageQueryCache& LanguageQueryCache::operator=(LanguageQueryCache&&) noexcept = default;

bool LanguageQueryCache::has_entry(DefinitionLanguage language) const {
  // A moved-from cache has no state and reports no entries.
  return state_ && state_->entries[static_cast<size_t>(language)].has_value();
}

std::string_view definition_kind_name(DefinitionKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

std::optional<DefinitionKind> definition_kind_from_name(std::string_view capture_name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == capture_name)
      return static_cast<DefinitionKind>(i);
  }
  return std::nullopt;
}

// The last dot is sought in the whole path, not just in the file name. For "a.rs/b" the text after
// it is "rs/b", which has an allowed length but matches no key, so no language is chosen.
std::optional<DefinitionLanguage> definition_language_for_path(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  const std::string_view extension = path.substr(dot + 1);
  // Must come before the copy below, since the buffer holds only kLongestExtension characters.
  if (extension.empty() || extension.size() > kLongestExtension)
    return std::nullopt;
  char lowered[kLongestExtension];
  for (size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // Only A to Z change, whatever the locale. "TS" finds "ts", and "C" selects C, not C++.
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lowered, extension.size());
  for (const ExtensionRule& rule : kExtensions) {
    if (rule.extension == key)
      return rule.language;
  }
  return std::nullopt;
}

const TSLanguage* definition_grammar(DefinitionLanguage language) {
  switch (language) {
    case DefinitionLanguage::kTypeScript:
      return tree_sitter_typescript();
    case DefinitionLanguage::kTsx:
      return tree_sitter_tsx();
    case DefinitionLanguage::kJavaScript:
      return tree_sitter_javascript();
    case DefinitionLanguage::kPython:
      return tree_sitter_python();
    case DefinitionLanguage::kGo:
      return tree_sitter_go();
    case DefinitionLanguage::kRust:
      return tree_sitter_rust();
    case DefinitionLanguage::kJava:
      return tree_sitter_java();
    case DefinitionLanguage::kC:
      return tree_sitter_c();
    case DefinitionLanguage::kCpp:
      return tree_sitter_cpp();
    case DefinitionLanguage::kCSharp:
      return tree_sitter_c_sharp();
    case DefinitionLanguage::kRuby:
      return tree_sitter_ruby();
    case DefinitionLanguage::kPhp:
      return tree_sitter_php();
  }
  // Reached only with a value outside the enum; State::entry treats null as a failed grammar.
  return nullptr;
}

std::vector<Definition> extract_definitions(std::string_view content, std::string_view path,
                                            LanguageQueryCache& cache) {
  // The limit also lets the code below narrow sizes and offsets to uint32_t without loss.
  if (content.size() > kMaxDefinitionSourceBytes)
    return {};
  if (std::memchr(content.data(), '\0', content.size()) != nullptr)
    return {};
  const std::optional<DefinitionLanguage> language = definition_language_for_path(path);
  if (!language)
    return {};
  // A moved-from cache gets a new state here, with the standard grammars even if it was built with
  // another source.
  if (!cache.state_)
    cache.state_ = std::make_unique<LanguageQueryCache::State>(&definition_grammar);
  LanguageQueryCache::State& state = *cache.state_;
  LanguageQueryCache::State::Entry* entry = state.entry(*language);
  if (entry == nullptr)
    return {};

  TSParser* parser = entry->parser.get();
  ts_parser_set_timeout_micros(parser, 0);
  TSInput input{&content, &read_text, TSInputEncodingUTF8};
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse(parser, nullptr, input));
  // A parser that stopped early would resume the old text on its next call; the reset makes the
  // next file start afresh.
  if (!tree) {
    ts_parser_reset(parser);
    return {};
  }

  // Byte offset at which each line begins. Only '\n' ends a line, so "a = 1\r\nb = 2\r\n" gives 0,
  // 7 and 14. The last equals the text size and serves positions at the very end.
  std::vector<uint32_t>& line_starts = state.line_starts;
  line_starts.clear();
  line_starts.push_back(0);
  for (const char *p = content.data(), *end = content.data() + content.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))));) {
    ++p;
    line_starts.push_back(static_cast<uint32_t>(p - content.data()));
  }

  // The column of a (row, byte) position, or none when it lies outside the text or its line, or
  // splits a character. Counting on from `from` (an earlier position on the same line) instead of
  // from the line start keeps a long line with many names linear rather than quadratic.
  struct Position {
    uint32_t row = 0;
    uint32_t byte = 0;
    uint64_t column = 0;
  };
  auto column = [&](uint32_t row, uint32_t byte,
                    const std::optional<Position>& from) -> std::optional<uint32_t> {
    // A byte equal to the size is allowed because node ends are exclusive.
    if (row >= line_starts.size() || byte > content.size())
      return std::nullopt;
    const uint32_t line_start = line_starts[row];
    if (line_start > byte)
      return std::nullopt;
    if (!is_char_boundary(content, line_start) || !is_char_boundary(content, byte)) {
      return std::nullopt;
    }
    // In x = "é😀"; y = 1 the name y starts at byte 14. Counting on from x at byte 0, column 0,
    // adds 11 units, so its column is 11. An earlier position on another row is of no use, and the
    // count then begins at the line start.
    const uint64_t units = from && from->row == row && from->byte <= byte
                               ? from->column + utf16_units(content, from->byte, byte)
                               : utf16_units(content, line_start, byte);
    if (units > std::numeric_limits<uint32_t>::max())
      return std::nullopt;
    return static_cast<uint32_t>(units);
  };
  // Captures come in ascending start order, so the previous start is where to count on from.
  std::optional<Position> previous_start;

  if (!state.cursor)
    state.cursor.reset(ts_query_cursor_new());
  TSQueryCursor* cursor = state.cursor.get();
  ts_query_cursor_exec(cursor, entry->query.get(), ts_tree_root_node(tree.get()));
  // Ranges do not say which file they came from, so leftovers would hide definitions at the same
  // positions in this one.
  state.taken_ranges.clear();

  std::vector<Definition> definitions;
  TSQueryMatch match;
  uint32_t capture_index = 0;
  while (ts_query_cursor_next_capture(cursor, &match, &capture_index)) {
    // The match holds all captures of its pattern; capture_index tells which of them this step is
    // about.
    const TSQueryCapture& capture = match.captures[capture_index];
    const TSNode node = capture.node;
    const uint32_t start_byte = ts_node_start_byte(node);
    const uint32_t end_byte = ts_node_end_byte(node);
    if (start_byte > end_byte || end_byte > content.size())
      continue;
    const std::string_view name = content.substr(start_byte, end_byte - start_byte);
    // Only the name is checked, not the whole file, so a malformed name costs just that
    // definition.
    if (!common::is_valid_utf8(name))
      continue;
    const uint32_t start_row = ts_node_start_point(node).row;
    const uint32_t end_row = ts_node_end_point(node).row;
    const std::optional<uint32_t> start_column = column(start_row, start_byte, previous_start);
    if (!start_column)
      continue;
    const Position start{start_row, start_byte, *start_column};
    // Set before the remaining checks, so that captures dropped below still move the counting
    // point forward.
    previous_start = start;
    // Counting from the name's own start costs only its length when it ends on the same row.
    const std::optional<uint32_t> end_column = column(end_row, end_byte, start);
    if (!end_column)
      continue;
    const RangeKey key{start_row, *start_column, end_row, *end_column};
    // The first capture of a range wins, even if a later one has a different kind. The range is
    // claimed before the kind is looked up, so a capture without a kind claims it as well.
    if (!state.taken_ranges.insert(key).second)
      continue;
    const std::optional<DefinitionKind> kind = capture.index < entry->capture_kinds.size()
                                                   ? entry->capture_kinds[capture.index]
                                                   : std::nullopt;
    if (!kind)
      continue;
    definitions.push_back(Definition{std::string(name), key.start_line, key.start_column,
                                     key.end_line, key.end_column, *kind});
  }
  return definitions;
}

}  // namespace dovra::definitions
