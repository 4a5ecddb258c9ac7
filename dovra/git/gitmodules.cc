/*
 * Parses .gitmodules text into a list of submodule names with their paths, in one forward pass.
 * The main loop looks at the first character that is not blank and hands over to the section or
 * variable parser, which advance the shared position and leave the closing newline for the loop to
 * count. A section header selects the entry that later path keys write to, or none. The first
 * syntax error ends the parse with its line number, and no entries are returned.
 */
#include "dovra/git/gitmodules.h"

#include <cctype>

#include "common/ascii.h"

namespace dovra::git {
namespace {

// Newline is left out on purpose: it ends values and headers, and skipping it here would lose
// count of the lines.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
// The cast matters because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}
// The git config grammar, reduced to what selecting submodule paths needs: sections with an
// optional subsection, keys with optional values, quotes, escapes, comments and continuations.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Good for one call per parser, since the entries are moved out at the end.
  common::Result<std::vector<GitmodulesEntry>> parse() {
    while (pos_ < text_.size()) {
      skip_space();
      if (pos_ >= text_.size())
        break;
      const char c = text_[pos_];
      if (c == '\n') {
        next_line();
      } else if (c == '#' || c == ';') {
        skip_comment();
      } else if (c == '[') {
        if (auto st = parse_section(); !st)
          return common::fail(std::move(st.error()));
      } else if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
        if (auto st = parse_variable(); !st)
          return common::fail(std::move(st.error()));
      } else {
        return error("unexpected character");
      }
    }
    return std::move(entries_);
  }

 private:
  std::unexpected<common::Error> error(std::string_view what) const {
    return common::fail("invalid .gitmodules: " + std::string(what) + " at line " +
                        std::to_string(line_));
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_]))
      ++pos_;
  }
  // To be called only with the position on a newline.
  void next_line() {
    ++pos_;
    ++line_;
  }
  void skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n')
      ++pos_;
  }
  // After a header or a value: only blanks and a comment may follow on the line.
  common::Status end_of_line() {
    // Skipping blanks also takes the carriage return of a CRLF line ending.
    skip_space();
    if (pos_ < text_.size() && (text_[pos_] == '#' || text_[pos_] == ';'))
      skip_comment();
    if (pos_ < text_.size() && text_[pos_] != '\n')
      return error("unexpected text after value");
    return {};
  }

  common::Status parse_section() {
    ++pos_;  // '['
    std::string name;
    while (pos_ < text_.size() && (is_key_char(text_[pos_]) || text_[pos_] == '.')) {
      // Section names ignore case and are lowered here, while a quoted subsection keeps its case:
      // [Submodule "Mixed"] gives submodule and Mixed.
      name += common::ascii_lower(text_[pos_++]);
    }
    std::optional<std::string> subsection;
    if (pos_ < text_.size() && is_space(text_[pos_])) {
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '"')
        return error("invalid section header");
      ++pos_;
      std::string sub;
      for (;;) {
        if (pos_ >= text_.size() || text_[pos_] == '\n')
          return error("invalid section header");
        char c = text_[pos_++];
        if (c == '"')
          break;
        // In a subsection a backslash just takes the next character as it is, so \n stands for the
        // letter n here, unlike in a value.
        if (c == '\\') {
          if (pos_ >= text_.size() || text_[pos_] == '\n')
            return error("invalid section header");
          c = text_[pos_++];
        }
        sub += c;
      }
      subsection = std::move(sub);
    } else if (const size_t dot = name.find('.'); dot != std::string::npos) {
      // The old "[section.subsection]" spelling.
      subsection = name.substr(dot + 1);
      // Cut only after the subsection has been copied out: "submodule.legacy" leaves "submodule"
      // and "legacy".
      name.resize(dot);
    }
    if (pos_ >= text_.size() || text_[pos_] != ']' || name.empty()) {
      return error("invalid section header");
    }
    ++pos_;
    // Cleared for each header, so that a path key in an unrelated section cannot reach the
    // submodule before it.
    current_ = -1;
    if (name == "submodule" && subsection) {
      // A repeated section goes back to its first entry, which keeps names unique and in order of
      // first appearance.
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == *subsection)
          current_ = static_cast<long>(i);
      }
      if (current_ < 0) {
        // An index is kept rather than a pointer, because growing the vector may move its entries.
        current_ = static_cast<long>(entries_.size());
        entries_.push_back(GitmodulesEntry{std::move(*subsection), std::nullopt});
      }
    }
    // A variable may follow the header on the same line.
    skip_space();
    return {};
  }

  // Reads each variable for its syntax, but stores a value only for path inside a submodule
  // section. A key without "=" carries no value and must be alone on its line apart from a
  // comment.
  common::Status parse_variable() {
    const size_t key_begin = pos_;
    while (pos_ < text_.size() && is_key_char(text_[pos_]))
      ++pos_;
    const std::string_view key = text_.substr(key_begin, pos_ - key_begin);
    skip_space();
    std::optional<std::string> value;
    if (pos_ < text_.size() && text_[pos_] == '=') {
      ++pos_;
      auto parsed = parse_value();
      if (!parsed)
        return common::fail(std::move(parsed.error()));
      value = std::move(*parsed);
    } else if (auto st = end_of_line(); !st) {
      return st;
    }
    if (current_ >= 0 && common::ascii_iequals(key, "path")) {
      // A later path replaces an earlier one, and a bare "path" resets it to nullopt.
      entries_[static_cast<size_t>(current_)].path = std::move(value);
    }
    return {};
  }

  // The value up to the end of the line: outer blanks dropped unless quoted, comments cut off,
  // escapes and line continuations applied.
  common::Result<std::string> parse_value() {
    skip_space();
    std::string value;
    // For "x y" followed by two blanks, value grows to 5 characters while kept stops at 3, and the
    // final resize drops the rest.
    size_t kept = 0;  // length without trailing unquoted blanks
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // A newline ends the value even between quotes; the open quote is then reported after the
      // loop.
      if (c == '\n')
        break;
      ++pos_;
      if (!quoted && (c == '#' || c == ';')) {
        skip_comment();
        break;
      }
      if (c == '"') {
        quoted = !quoted;
        // Blanks in front of a quote count as inner ones from here on, so they survive the final
        // resize.
        kept = value.size();
        continue;
      }
      if (c == '\\') {
        if (pos_ >= text_.size())
          return error("invalid escape");
        const char e = text_[pos_++];
        if (e == '\n') {
          // The joined newline does not pass through next_line, so it has to be counted here for
          // error messages to stay right.
          ++line_;
          continue;
        }
        if (e == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
          ++pos_;
          ++line_;
          continue;
        }
        switch (e) {
          case '\\':
          case '"':
            value += e;
            break;
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'b':
            // Removes the last character read so far and does nothing on an empty value.
            if (!value.empty())
              value.pop_back();
            break;
          default:
            return error("invalid escape");
        }
        // Set again after each escape. After \b this lowers kept along with the value, so the
        // final resize cannot lengthen it.
        kept = value.size();
        continue;
      }
      value += c;
      if (quoted || !is_space(c))
        kept = value.size();
    }
    if (quoted)
      return error("unterminated quote");
    value.resize(kept);
    return value;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  long current_ = -1;  // entry of the submodule section being read, -1 outside one
  std::vector<GitmodulesEntry> entries_;
};

}  // namespace

// The text has to stay alive only during the call, as the returned entries own their strings.
common::Result<std::vector<GitmodulesEntry>> parse_gitmodules(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace dovra::git
