/*
 * Lays out help rows in two passes: the first finds the widest left side, the second writes each
 * row and wraps its help text from the column that follows. Widths are counted in bytes.
 */
#include "common/help_layout.h"

#include <algorithm>
#include <string_view>

namespace common {
namespace {

constexpr size_t kHelpWidth = 100;

// Appends `text` word-wrapped to kHelpWidth columns; continuation lines are indented to
// `column`, where the text starts.
void append_wrapped(std::string& out, std::string_view text, size_t column) {
  size_t at = column;
  bool first_word = true;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // The 1 is the space before the word. From column 95 a 4-byte word ends at 100 and stays; from
    // 96 it would reach 101 and moves down.
    if (!first_word && at + 1 + word.size() > kHelpWidth) {
      out += '\n';
      out.append(column, ' ');
      at = column;
    } else if (!first_word) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    first_word = false;
  }
}

}  // namespace

void append_help_rows(std::string& out, std::span<const HelpRow> rows) {
  size_t width = 0;
  for (const HelpRow& row : rows)
    width = std::max(width, row.left.size());
  const size_t help_column = 2 + width + 2;
  for (const HelpRow& row : rows) {
    out += "  ";
    out += row.left;
    // A row without help gets no padding, hence no trailing spaces.
    if (!row.help.empty()) {
      out.append(width - row.left.size() + 2, ' ');
      append_wrapped(out, row.help, help_column);
    }
    out += '\n';
  }
}

}  // namespace common
