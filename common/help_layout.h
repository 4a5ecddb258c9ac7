// The layout of a program's --help text: rows of two columns, the help texts word-wrapped to 100
// columns. Each program writes its own words; the layout is shared so that they look alike.
#pragma once

#include <span>
#include <string>

namespace common {

struct HelpRow {
  std::string left;  // the command, argument or option, e.g. "-h, --help"
  std::string help;  // may be empty: the row is the left side alone
};

// Appends each row as "  " + left, padded to the longest left side, two spaces and the help
// text, word-wrapped at 100 columns with continuation lines starting under the help column;
// every row ends with a line feed.
void append_help_rows(std::string& out, std::span<const HelpRow> rows);

}  // namespace common
