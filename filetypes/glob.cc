/*
 * Compiles file globs and finds which globs of a set match a name. Parser turns the text into
 * tokens, and GlobCompiler turns those into a small automaton plus shortcuts: literal text that a
 * match must contain and, for simple globs, the full list of names or suffixes. GlobSet puts the
 * listed ones into hash tables and groups the rest by first byte, so a query runs few automata.
 * Globs and candidates are read in the same units, one per code point or stray byte. A glob's
 * index is its position in the input, and results are reported by that index.
 */
#include "filetypes/glob.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/utf8.h"

namespace filetypes {
namespace {

// A byte that does not start a valid UTF-8 sequence is a character of its own, numbered above
// every code point.
constexpr char32_t kInvalidByteBase = 0x110000;

// The character that starts at `i`; advances `i` past it.
char32_t next_unit(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the length and the smallest code point that length may encode; a lower
  // value is an overlong form. C3 A9 gives 3 << 6 | 0x29 = 0xE9, which is not below 0x80, while C0
  // 80 gives 0 and is refused.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A sequence cut off by the end of the text is refused before any byte past the end is read.
  bool valid = len != 0 && i + len <= s.size();
  for (size_t k = 1; valid && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    valid = (b & 0xC0) == 0x80;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Only one byte is consumed on failure, so the bytes after it get their own chance to start a
  // character.
  if (!valid || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalidByteBase + b0;
  }
  i += len;
  return cp;
}

// The inverse of next_unit: a stray byte comes back as that same byte, so literal text built here
// can be compared bytewise with a candidate.
void append_unit(std::string& out, char32_t u) {
  if (u >= kInvalidByteBase) {
    out += static_cast<char>(u - kInvalidByteBase);
  } else {
    common::append_utf8(out, u);
  }
}

bool is_separator(char32_t c) {
  return c == '/' || c == '\\';
}

enum class TokenKind {
  kLiteral,
  kAny,
  kZeroOrMore,
  kRecursivePrefix,      // "**/" at the start: "", or anything that ends with '/'
  kRecursiveSuffix,      // "/**" at the end: '/' and anything
  kRecursiveZeroOrMore,  // "/**/" inside: '/', or '/' anything '/'
  kClass,
  kAlternates,
};

struct Token {
  TokenKind kind;
  char32_t ch = 0;  // kLiteral
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges = {};  // kClass
  std::vector<std::vector<Token>> alternates = {};         // kAlternates, empty ones dropped
};

// A single-pass parser that is used once, since parse() moves its tokens out. Tokens go to the
// open alternative while a brace group is open and to the main list otherwise.
class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob) {}

  std::expected<std::vector<Token>, std::string> parse() {
    while (const auto c = bump()) {
      switch (*c) {
        case '?':
          push({.kind = TokenKind::kAny});
          break;
        case '*':
          // At this point prev_ is the character before the star. It is passed by value because
          // the bumps inside parse_star overwrite the member.
          parse_star(prev_);
          break;
        case '[':
          if (auto status = parse_class(); !status)
            return std::unexpected(status.error());
          break;
        case '{':
          if (in_alternates_)
            return std::unexpected("nested alternate groups are not allowed");
          in_alternates_ = true;
          // Starts with one empty alternative, so "{a,b}" puts 'a' there and the comma opens the
          // second.
          alternates_.assign(1, {});
          break;
        case '}':
          if (!in_alternates_)
            return std::unexpected("unopened alternate group; missing '{'");
          close_alternates();
          break;
        case ',':
          if (in_alternates_) {
            alternates_.emplace_back();
          } else {
            // Outside braces a comma stands for itself.
            push({.kind = TokenKind::kLiteral, .ch = ','});
          }
          break;
        case '\\':
          // A backslash in a glob is a path separator, not an escape, so it becomes the '/' that
          // the rest of the code tests for.
          push({.kind = TokenKind::kLiteral, .ch = '/'});
          break;
        default:
          push({.kind = TokenKind::kLiteral, .ch = *c});
      }
    }
    if (in_alternates_)
      return std::unexpected("unclosed alternate group; missing '}'");
    return std::move(tokens_);
  }

 private:
  std::optional<char32_t> peek() const {
    if (pos_ >= glob_.size())
      return std::nullopt;
    // Decodes from a copy of the position, so looking ahead consumes nothing.
    size_t i = pos_;
    return next_unit(glob_, i);
  }
  std::optional<char32_t> bump() {
    prev_ = current_;
    current_ = pos_ < glob_.size() ? std::optional(next_unit(glob_, pos_)) : std::nullopt;
    return current_;
  }
  bool peek_is_end_or_separator() const {
    const auto c = peek();
    return !c || is_separator(*c);
  }

  std::vector<Token>& current() { return in_alternates_ ? alternates_.back() : tokens_; }
  void push(Token token) { current().push_back(std::move(token)); }

  void close_alternates() {
    // Cleared first, so that current() points at the main list again.
    in_alternates_ = false;
    Token group{.kind = TokenKind::kAlternates};
    for (auto& alternative : alternates_) {
      // Empty alternatives are dropped: "{,a}" matches only "a", and "{}" is left with no
      // alternatives and matches the empty text.
      if (!alternative.empty())
        group.alternates.push_back(std::move(alternative));
    }
    alternates_.clear();
    tokens_.push_back(std::move(group));
  }

  // After one '*'. A second star makes "**", which crosses directories only as a whole path
  // component; anywhere else it is the same as '*'.
  void parse_star(std::optional<char32_t> prev) {
    if (peek() != U'*') {
      push({.kind = TokenKind::kZeroOrMore});
      return;
    }
    bump();
    // Inside braces a double star is never recursive.
    if (in_alternates_) {
      push({.kind = TokenKind::kZeroOrMore});
      return;
    }
    if (tokens_.empty()) {
      if (peek_is_end_or_separator()) {
        bump();
        push({.kind = TokenKind::kRecursivePrefix});
      } else {
        push({.kind = TokenKind::kZeroOrMore});
      }
      return;
    }
    if (!prev || !is_separator(*prev) || !peek_is_end_or_separator()) {
      push({.kind = TokenKind::kZeroOrMore});
      return;
    }
    // Consumes the separator after the stars, if there is one; with none the glob ends here.
    const bool at_end = !bump();
    // The separator before the stars belongs to the recursive token.
    const TokenKind before = tokens_.back().kind;
    tokens_.pop_back();
    if (before == TokenKind::kRecursivePrefix) {
      push({.kind = TokenKind::kRecursivePrefix});
    } else {
      push({.kind = at_end ? TokenKind::kRecursiveSuffix : TokenKind::kRecursiveZeroOrMore});
    }
  }

  // After '['.
  std::expected<void, std::string> parse_class() {
    Token token{.kind = TokenKind::kClass};
    if (const auto c = peek(); c == U'!' || c == U'^') {
      bump();
      token.negated = true;
    }
    // A ']' directly after the opening, or after the negation sign, is a member and does not close
    // the class: "[]a]" holds ']' and 'a'.
    bool first = true;
    bool in_range = false;
    for (;;) {
      auto c = bump();
      if (!c)
        return std::unexpected("unclosed character class; missing ']'");
      if (*c == ']' && !first)
        break;
      // A dash opens a range only after at least one member; the next character becomes the upper
      // end of the last pair. In "[a-c]" the pair (a, a) turns into (a, c).
      if (*c == '-' && !first && !in_range) {
        in_range = true;
      } else {
        if (*c == '\\')
          c = '/';
        if (in_range) {
          auto& range = token.ranges.back();
          range.second = *c;
          // Refusing reversed ranges keeps low <= high for each pair, which the subtraction in
          // compute_expansion relies on.
          if (range.first > range.second) {
            std::string message = "invalid range; '";
            append_unit(message, range.first);
            message += "' > '";
            append_unit(message, range.second);
            return std::unexpected(message + "'");
          }
          in_range = false;
        } else {
          token.ranges.emplace_back(*c, *c);
        }
      }
      first = false;
    }
    if (in_range)
      token.ranges.emplace_back('-', '-');  // a '-' last is literal
    push(std::move(token));
    return {};
  }

  std::string_view glob_;
  size_t pos_ = 0;
  std::optional<char32_t> prev_;     // the character before `current_`
  std::optional<char32_t> current_;  // the character last taken
  std::vector<Token> tokens_;
  bool in_alternates_ = false;
  std::vector<std::vector<Token>> alternates_;
};

// Names (or suffixes) a glob expands to at most; larger globs run the automaton.
constexpr size_t kMaxExpansion = 128;

}  // namespace

// A separator is refused before negation is applied, so "[!a]" cannot match '/' either.
bool CompiledGlob::Class::contains(char32_t c) const {
  if (c == '/')
    return false;
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

// Turns parsed tokens into the automaton (a Thompson construction) and the fast-path data.
class GlobCompiler {
 public:
  explicit GlobCompiler(CompiledGlob& glob) : glob_(glob) {}

  void compile(const std::vector<Token>& tokens) {
    if (tokens.size() == 1 && tokens[0].kind == TokenKind::kRecursivePrefix) {
      loop(Op::kAnyUnit);  // "**" alone matches everything
    } else {
      emit(tokens);
    }
    // The accepting instruction goes in last, so every consuming instruction has a successor at pc
    // + 1. The closures need the finished program, and therefore come after it.
    glob_.match_pc_ = add({Op::kMatch, 0, 0});
    compute_closures();
    compute_literals(tokens);
    compute_expansion(tokens);
  }

 private:
  using Op = CompiledGlob::Op;
  using Inst = CompiledGlob::Inst;

  uint32_t add(Inst inst) {
    glob_.program_.push_back(inst);
    return static_cast<uint32_t>(glob_.program_.size() - 1);
  }
  uint32_t next_pc() const { return static_cast<uint32_t>(glob_.program_.size()); }

  // Zero or more characters that `any` accepts.
  void loop(Op any) {
    const uint32_t split = add({Op::kSplit, 0, 0});
    // add() may reallocate the program, but the right side of an assignment is evaluated first, so
    // the element is looked up afterwards. For "a*b" the result is 0 'a', 1 split to 2 or 4, 2
    // any, 3 jump to 1, 4 'b', 5 match.
    glob_.program_[split].arg = add({any, 0, 0});
    add({Op::kJmp, split, 0});
    glob_.program_[split].alt = next_pc();
  }

  void emit(const std::vector<Token>& tokens) {
    for (const Token& token : tokens)
      emit(token);
  }

  void emit(const Token& token) {
    switch (token.kind) {
      case TokenKind::kLiteral:
        add({Op::kUnit, static_cast<uint32_t>(token.ch), 0});
        break;
      case TokenKind::kAny:
        add({Op::kAnyNoSlash, 0, 0});
        break;
      case TokenKind::kZeroOrMore:
        loop(Op::kAnyNoSlash);
        break;
      case TokenKind::kRecursivePrefix: {
        // "/?" or ".*/"
        const uint32_t choice = add({Op::kSplit, 0, 0});
        const uint32_t optional_slash = add({Op::kSplit, 0, 0});
        glob_.program_[choice].arg = optional_slash;
        glob_.program_[optional_slash].arg = add({Op::kUnit, '/', 0});
        const uint32_t done = add({Op::kJmp, 0, 0});
        glob_.program_[optional_slash].alt = done;
        glob_.program_[choice].alt = next_pc();
        loop(Op::kAnyUnit);
        add({Op::kUnit, '/', 0});
        glob_.program_[done].arg = next_pc();
        break;
      }
      case TokenKind::kRecursiveSuffix:
        add({Op::kUnit, '/', 0});
        loop(Op::kAnyUnit);
        break;
      case TokenKind::kRecursiveZeroOrMore: {
        // "/" then optionally ".*/"
        add({Op::kUnit, '/', 0});
        const uint32_t split = add({Op::kSplit, 0, 0});
        glob_.program_[split].arg = next_pc();
        loop(Op::kAnyUnit);
        add({Op::kUnit, '/', 0});
        glob_.program_[split].alt = next_pc();
        break;
      }
      case TokenKind::kClass:
        glob_.classes_.push_back({token.negated, token.ranges});
        // The instruction holds an index into classes_, because a range list does not fit into it.
        add({Op::kClass, static_cast<uint32_t>(glob_.classes_.size() - 1), 0});
        break;
      // A chain of splits: each one tries its alternative or moves on to the next. The last
      // alternative needs no split and simply falls through to what follows.
      case TokenKind::kAlternates: {
        std::vector<uint32_t> exits;
        for (size_t i = 0; i < token.alternates.size(); ++i) {
          const bool last = i + 1 == token.alternates.size();
          const uint32_t split = last ? 0 : add({Op::kSplit, 0, 0});
          if (!last)
            glob_.program_[split].arg = next_pc();
          emit(token.alternates[i]);
          if (!last) {
            exits.push_back(add({Op::kJmp, 0, 0}));
            glob_.program_[split].alt = next_pc();
          }
        }
        // The end of the group is known only now, so the jumps that leave the earlier alternatives
        // are patched here.
        for (const uint32_t exit : exits)
          glob_.program_[exit].arg = next_pc();
        break;
      }
    }
  }

  // For every instruction, the consuming (or accepting) instructions reachable from it without
  // consuming a character.
  void compute_closures() {
    const size_t n = glob_.program_.size();
    // One bit per instruction, rounded up to whole words; the table holds n such rows back to
    // back.
    const size_t words = (n + 63) / 64;
    glob_.words_ = words;
    glob_.closures_.assign(n * words, 0);
    std::vector<uint64_t> seen(words);
    std::vector<uint32_t> stack;
    for (size_t pc = 0; pc < n; ++pc) {
      std::fill(seen.begin(), seen.end(), 0);
      uint64_t* closure = &glob_.closures_[pc * words];
      stack.assign(1, static_cast<uint32_t>(pc));
      while (!stack.empty()) {
        const uint32_t at = stack.back();
        stack.pop_back();
        // Loops jump back to their split, so visited instructions must be skipped or the walk
        // would not end.
        if (seen[at / 64] & (uint64_t{1} << (at % 64)))
          continue;
        seen[at / 64] |= uint64_t{1} << (at % 64);
        const Inst& inst = glob_.program_[at];
        if (inst.op == Op::kSplit) {
          stack.push_back(inst.alt);
          stack.push_back(inst.arg);
        } else if (inst.op == Op::kJmp) {
          stack.push_back(inst.arg);
        } else {
          // Splits and jumps are followed but not recorded; the matcher therefore only meets
          // instructions that test a character or accept.
          closure[at / 64] |= uint64_t{1} << (at % 64);
        }
      }
    }
  }

  // Collects text that each match must contain, for cheap rejection before the automaton runs. For
  // "lib*core?.so" the prefix is "lib", the suffix ".so" and the longest run "core".
  void compute_literals(const std::vector<Token>& tokens) {
    auto is_literal = [](const Token& t) { return t.kind == TokenKind::kLiteral; };
    for (auto it = tokens.begin(); it != tokens.end() && is_literal(*it); ++it) {
      append_unit(glob_.prefix_, it->ch);
    }
    // base() of the last non-literal, seen from the end, points just past it, where the trailing
    // literals begin.
    auto first = std::find_if_not(tokens.rbegin(), tokens.rend(), is_literal).base();
    for (auto it = first; it != tokens.end(); ++it)
      append_unit(glob_.suffix_, it->ch);
    std::string run;
    for (const Token& token : tokens) {
      if (is_literal(token)) {
        append_unit(run, token.ch);
        if (run.size() > glob_.inner_.size())
          glob_.inner_ = run;
      } else {
        run.clear();
      }
    }
  }

  // Lists every name the glob matches when it is literals and small classes, or every suffix
  // when a star leads and the rest begins with a dot.
  void compute_expansion(const std::vector<Token>& tokens) {
    auto begin = tokens.begin();
    const bool star = begin != tokens.end() && begin->kind == TokenKind::kZeroOrMore;
    if (star) {
      ++begin;
      // The suffix lookup only starts at dots, so "*.c" qualifies, while "*rc" and a lone "*" are
      // left to the automaton.
      if (begin == tokens.end() || begin->kind != TokenKind::kLiteral || begin->ch != '.')
        return;
    }
    // Begins with one empty string, which each token then extends by each of its members;
    // "[Mm]ake" ends as "Make" and "make".
    std::vector<std::string> names(1);
    std::vector<char32_t> members;
    for (auto it = begin; it != tokens.end(); ++it) {
      members.clear();
      if (it->kind == TokenKind::kLiteral) {
        members.push_back(it->ch);
      } else if (it->kind == TokenKind::kClass && !it->negated) {
        for (const auto& [lo, hi] : it->ranges) {
          // Gives up on wide ranges before walking them, as they could span a great part of
          // Unicode.
          if (hi - lo >= kMaxExpansion)
            return;
          for (char32_t c = lo; c <= hi; ++c) {
            // A byte outside UTF-8 has no text of its own to look up.
            if (c >= kInvalidByteBase)
              return;
            // Never matched: '/' and surrogates.
            if (c == '/' || (c >= 0xD800 && c <= 0xDFFF))
              continue;
            // Overlapping ranges such as "[a-cb]" must not list a name twice.
            if (std::find(members.begin(), members.end(), c) == members.end()) {
              members.push_back(c);
            }
          }
        }
      } else {
        return;
      }
      // A literal outside UTF-8 could combine with its neighbours into a different character.
      if (it->kind == TokenKind::kLiteral && it->ch >= kInvalidByteBase)
        return;
      // Checked before building the product: two "[a-z]" in a row would give 26 * 26 = 676 names,
      // over the limit of 128.
      if (names.size() * members.size() > kMaxExpansion)
        return;
      std::vector<std::string> longer;
      longer.reserve(names.size() * members.size());
      for (const std::string& name : names) {
        for (const char32_t c : members) {
          longer.push_back(name);
          append_unit(longer.back(), c);
        }
      }
      names = std::move(longer);
    }
    // Stored only when all tokens were covered; the early returns leave it unset. It can be an
    // empty list, for instance for "[/]", which matches nothing.
    glob_.expansion_ = std::move(names);
    glob_.expands_to_suffixes_ = star;
  }

  CompiledGlob& glob_;
};

std::expected<CompiledGlob, std::string> CompiledGlob::compile(std::string_view glob) {
  auto tokens = Parser(glob).parse();
  if (!tokens)
    return std::unexpected(std::move(tokens.error()));
  CompiledGlob compiled;
  compiled.text_ = std::string(glob);
  GlobCompiler(compiled).compile(*tokens);
  return compiled;
}

// The three text checks are necessary but not sufficient: "a" passes the prefix and suffix checks
// of "a*a", and only the automaton sees that one character cannot serve as both.
bool CompiledGlob::is_match(std::string_view candidate) const {
  if (!candidate.starts_with(prefix_) || !candidate.ends_with(suffix_))
    return false;
  if (!inner_.empty() && candidate.find(inner_) == std::string_view::npos)
    return false;
  return run(candidate);
}

bool CompiledGlob::accepts(const Inst& inst, char32_t unit) const {
  switch (inst.op) {
    case Op::kUnit:
      return unit == inst.arg;
    case Op::kAnyNoSlash:
      return unit != '/';
    case Op::kAnyUnit:
      return true;
    case Op::kClass:
      return classes_[inst.arg].contains(unit);
    case Op::kSplit:
    case Op::kJmp:
    case Op::kMatch:
      break;
  }
  // An accepting instruction takes no character, so it drops out when more input follows.
  return false;
}

// Tracks all live instructions at once as a bit set, so the time grows linearly with the candidate
// and there is no backtracking. For "a*b" on "ab", 'a' leads to {2, 4}, then 'b' leads to {2, 4,
// 5}, and bit 5 is the accepting one.
bool CompiledGlob::run(std::string_view candidate) const {
  if (words_ == 1) {  // nearly every glob: the state is one word
    uint64_t current = closures_[0];
    for (size_t i = 0; i < candidate.size();) {
      const char32_t unit = next_unit(candidate, i);
      uint64_t next = 0;
      for (uint64_t bits = current; bits != 0; bits &= bits - 1) {
        const auto pc = static_cast<size_t>(std::countr_zero(bits));
        // Consuming instructions continue at the next slot, whose closure has already followed the
        // splits and jumps.
        if (accepts(program_[pc], unit))
          next |= closures_[pc + 1];
      }
      if (next == 0)
        return false;
      current = next;
    }
    // Acceptance is tested only at the end of the text, since a glob must cover the whole
    // candidate.
    return (current >> match_pc_) & 1;
  }

  // The same steps for larger programs, with two rows of words that swap roles after each
  // character. The buffer is local, so concurrent calls share nothing.
  std::vector<uint64_t> buffer(2 * words_);
  uint64_t* current = buffer.data();
  uint64_t* next = current + words_;
  std::copy_n(&closures_[0], words_, current);
  for (size_t i = 0; i < candidate.size();) {
    const char32_t unit = next_unit(candidate, i);
    // After a swap this row still holds an older state.
    std::fill_n(next, words_, 0);
    bool alive = false;
    for (size_t w = 0; w < words_; ++w) {
      for (uint64_t bits = current[w]; bits != 0; bits &= bits - 1) {
        const size_t pc = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        if (!accepts(program_[pc], unit))
          continue;
        const uint64_t* closure = &closures_[(pc + 1) * words_];
        for (size_t k = 0; k < words_; ++k)
          next[k] |= closure[k];
        alive = true;
      }
    }
    if (!alive)
      return false;
    std::swap(current, next);
  }
  return (current[match_pc_ / 64] >> (match_pc_ % 64)) & 1;
}

namespace {

// The last 1 to 7 bytes of a key as one word, in at most two loads (they may overlap).
uint64_t load_tail(const char* p, size_t n) {
  // For five bytes the loads cover bytes 0 to 3 and 1 to 4, so no read goes past the key.
  if (n >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return (uint64_t{head} << 32) | tail;
  }
  auto byte = [](char c) { return uint64_t{static_cast<unsigned char>(c)}; };
  // Covers one to three bytes without a loop: for two bytes the middle and last picks are the same
  // byte.
  return (byte(p[0]) << 16) | (byte(p[n / 2]) << 8) | byte(p[n - 1]);
}

// A fast hash for short strings, eight bytes at a time.
uint64_t hash_key(std::string_view key) {
  // The length is mixed in because "a" and "aa" give the same tail word.
  uint64_t h = 0x9e3779b97f4a7c15 ^ key.size();
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccd;
    h ^= h >> 32;
  }
  if (i < key.size())
    h = (h ^ load_tail(key.data() + i, key.size() - i)) * 0xc4ceb9fe1a85ec53;
  return h ^ (h >> 29);
}

}  // namespace

// Builds an open-addressing table from keys to lists of glob indices. The entries must arrive with
// ascending indices, since greatest_match takes the last element of a list as its greatest.
void GlobSet::KeyTable::build(const std::vector<std::pair<std::string, uint32_t>>& entries) {
  // Group the indices by key, keeping their order.
  std::vector<std::pair<std::string_view, std::vector<uint32_t>>> groups;
  {
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
    for (const size_t i : order) {
      const auto& [key, index] = entries[i];
      if (groups.empty() || groups.back().first != key)
        groups.push_back({key, {}});
      auto& indices = groups.back().second;
      if (indices.empty() || indices.back() != index)
        indices.push_back(index);
    }
  }
  if (groups.empty())
    return;
  // A power of two, so that a mask can replace the modulo, and at least twice the number of keys;
  // with half the slots free, a probe for an absent key comes to an end.
  size_t capacity = 4;
  while (capacity < groups.size() * 2)
    capacity *= 2;
  slots_.assign(capacity, Slot{});
  for (const auto& [key, indices] : groups) {
    const uint64_t hash = hash_key(key);
    const Slot slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(keys_.size()),
                    static_cast<uint32_t>(key.size()), static_cast<uint32_t>(indices_.size())};
    keys_ += key;
    // Each list is stored as its length followed by its indices. A list offset of 0 marks a free
    // slot, so indices_ must already hold an element before the first list goes in.
    indices_.push_back(static_cast<uint32_t>(indices.size()));
    indices_.insert(indices_.end(), indices.begin(), indices.end());
    // Notes which key lengths occur, with 63 and above sharing the top bit.
    length_mask_ |= uint64_t{1} << std::min<size_t>(key.size(), 63);
    size_t at = hash & (capacity - 1);
    while (slots_[at].list != 0)
      at = (at + 1) & (capacity - 1);
    slots_[at] = slot;
  }
}

std::span<const uint32_t> GlobSet::KeyTable::find(std::string_view key) const {
  const uint64_t hash = hash_key(key);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  // Needs at least one slot, because the mask would wrap around for an empty table;
  // visit_table_matches tests empty() first.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.list == 0)
      return {};
    // The tag, from the upper half of the hash, rejects most collisions cheaply; the bytes are
    // still compared, so equal hashes cannot cause a false hit.
    if (slot.tag == tag && slot.key_length == key.size() &&
        (key.empty() || std::memcmp(keys_.data() + slot.key_offset, key.data(), key.size()) == 0)) {
      return std::span(indices_).subspan(slot.list + 1, indices_[slot.list]);
    }
  }
}

// Each glob goes to one place: a table when its names are listed, a first-byte bucket when it has
// a literal prefix, or the list tried for each candidate. Indices are handed out in ascending
// order, as KeyTable::build requires.
GlobSet::GlobSet(std::vector<CompiledGlob> globs) : globs_(std::move(globs)) {
  std::vector<std::pair<std::string, uint32_t>> names;
  std::vector<std::pair<std::string, uint32_t>> suffixes;
  std::vector<uint32_t> with_prefix;
  for (size_t i = 0; i < globs_.size(); ++i) {
    const CompiledGlob& glob = globs_[i];
    const auto index = static_cast<uint32_t>(i);
    if (glob.expansion_) {
      auto& entries = glob.expands_to_suffixes_ ? suffixes : names;
      for (const std::string& key : *glob.expansion_)
        entries.emplace_back(key, index);
    } else if (glob.prefix_.empty()) {
      without_prefix_.push_back(index);
    } else {
      with_prefix.push_back(index);
    }
  }
  names_.build(names);
  suffixes_.build(suffixes);
  std::reverse(without_prefix_.begin(), without_prefix_.end());
  auto first_byte = [&](uint32_t index) {
    return static_cast<unsigned char>(globs_[index].prefix_[0]);
  };
  // Within one first byte the larger index comes first, so greatest_match can stop at its first
  // hit.
  std::stable_sort(with_prefix.begin(), with_prefix.end(), [&](uint32_t a, uint32_t b) {
    return first_byte(a) != first_byte(b) ? first_byte(a) < first_byte(b) : a > b;
  });
  by_first_byte_ = std::move(with_prefix);
  size_t at = 0;
  // Entry b is where the globs with first byte b start and entry b + 1 is where they end; running
  // on to 256 gives byte 255 an end as well.
  for (size_t b = 0; b <= 256; ++b) {
    while (at < by_first_byte_.size() && first_byte(by_first_byte_[at]) < b)
      ++at;
    bucket_start_[b] = static_cast<uint32_t>(at);
  }
}

template <typename Visit>
void GlobSet::visit_table_matches(std::string_view candidate, Visit&& visit) const {
  if (!names_.empty() && names_.may_hold_length(candidate.size())) {
    if (const auto indices = names_.find(candidate); !indices.empty())
      visit(indices);
  }
  if (!suffixes_.empty()) {
    // The star before a suffix covers everything before it, which must hold no '/'.
    const size_t limit = std::min(candidate.find('/'), candidate.size());
    // Tries a suffix from each dot before the first '/': "x.tar.gz" looks up ".tar.gz" and then
    // ".gz". When no dot is left, find returns npos, which is not below the limit.
    for (size_t dot = candidate.find('.'); dot < limit; dot = candidate.find('.', dot + 1)) {
      if (!suffixes_.may_hold_length(candidate.size() - dot))
        continue;
      if (const auto indices = suffixes_.find(candidate.substr(dot)); !indices.empty()) {
        visit(indices);
      }
    }
  }
}

void GlobSet::matches(std::string_view candidate, std::vector<size_t>& out) const {
  out.clear();
  visit_table_matches(candidate, [&](std::span<const uint32_t> indices) {
    out.insert(out.end(), indices.begin(), indices.end());
  });
  auto run_all = [&](std::span<const uint32_t> list) {
    for (const uint32_t index : list) {
      if (globs_[index].is_match(candidate))
        out.push_back(index);
    }
  };
  // An empty candidate has no first byte and cannot match a glob with a prefix.
  if (!candidate.empty()) {
    const auto b = static_cast<unsigned char>(candidate[0]);
    run_all(std::span(by_first_byte_)
                .subspan(bucket_start_[b], bucket_start_[b + 1] - bucket_start_[b]));
  }
  run_all(without_prefix_);
  // The tables and lists yield indices in different orders, so the result is sorted into ascending
  // order here.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The table lookups go first because they are cheap and may set a high mark that spares automaton
// runs.
std::optional<size_t> GlobSet::greatest_match(std::string_view candidate) const {
  std::optional<size_t> best;
  visit_table_matches(candidate, [&](std::span<const uint32_t> indices) {
    if (!best || indices.back() > *best)
      best = indices.back();
  });
  // Both lists run in descending order, so the first match of each is its greatest.
  auto first_match = [&](std::span<const uint32_t> list) {
    for (const uint32_t index : list) {
      // The indices only get smaller from here, so nothing further in this list can beat the best
      // one.
      if (best && index <= *best)
        return;
      if (globs_[index].is_match(candidate)) {
        best = index;
        return;
      }
    }
  };
  if (!candidate.empty()) {
    const auto b = static_cast<unsigned char>(candidate[0]);
    first_match(std::span(by_first_byte_)
                    .subspan(bucket_start_[b], bucket_start_[b + 1] - bucket_start_[b]));
  }
  first_match(without_prefix_);
  return best;
}

}  // namespace filetypes
