/*
 * Checks the user text and the debug text of file-type errors against a table of exact strings.
 * The wrapper variants are built around two simple errors, which shows that display and debug
 * recurse into what they hold.
 */
#include "filetypes/file_type_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace filetypes {
namespace {

TEST(FileTypeError, DisplayAndDebug) {
  // The wrappers hold shared pointers to const errors, so a copy is moved into one for each use.
  const auto shared = [](FileTypeError e) {
    return std::make_shared<const FileTypeError>(std::move(e));
  };
  const FileTypeError invalid = FileTypeError::InvalidDefinition{};
  const FileTypeError unknown = FileTypeError::UnrecognizedFileType{"foo"};
  struct Case {
    FileTypeError error;
    const char* display;
    const char* debug;
  };
  // Display leaves strings raw while debug escapes them: the four-byte path a\"b gains a backslash
  // before its own backslash and before its quote. The last rows cover a tab, a byte that is not
  // UTF-8 and an escape character.
  const Case cases[] = {
      {invalid, "invalid definition (format is type:glob, e.g., html:*.html)", "InvalidDefinition"},
      {unknown, "unrecognized file type: foo", "UnrecognizedFileType(\"foo\")"},
      {FileTypeError::Glob{"*.[c", "unclosed character class; missing ']'"},
       "error parsing glob '*.[c': unclosed character class; missing ']'",
       "Glob { glob: Some(\"*.[c\"), err: \"unclosed character class; missing ']'\" }"},
      {FileTypeError::Glob{std::nullopt, "too big"}, "too big",
       "Glob { glob: None, err: \"too big\" }"},
      {FileTypeError::Io{common::Error::from_errno(ENOENT)}, "No such file or directory",
       "Io(\"No such file or directory\")"},
      {FileTypeError::Loop{"/a", "/a/b/c"},
       "File system loop found: /a/b/c points to an ancestor /a",
       "Loop { ancestor: \"/a\", child: \"/a/b/c\" }"},
      {FileTypeError::WithDepth{3, shared(unknown)}, "unrecognized file type: foo",
       "WithDepth { depth: 3, err: UnrecognizedFileType(\"foo\") }"},
      {FileTypeError::WithPath{"a\\\"b", shared(invalid)},
       "a\\\"b: invalid definition (format is type:glob, e.g., html:*.html)",
       "WithPath { path: \"a\\\\\\\"b\", err: InvalidDefinition }"},
      {FileTypeError::WithLineNumber{7, shared(unknown)}, "line 7: unrecognized file type: foo",
       "WithLineNumber { line: 7, err: UnrecognizedFileType(\"foo\") }"},
      {FileTypeError::Partial{{unknown, invalid}},
       "unrecognized file type: foo\ninvalid definition (format is type:glob, e.g., html:*.html)",
       "Partial([UnrecognizedFileType(\"foo\"), InvalidDefinition])"},
      {FileTypeError::Partial{}, "", "Partial([])"},
      {FileTypeError::Loop{"/a\tb", "/a\xff"},
       "File system loop found: /a\xff points to an ancestor /a\tb",
       "Loop { ancestor: \"/a\\tb\", child: \"/a\\xff\" }"},
      {FileTypeError::UnrecognizedFileType{"\x1b[31m"}, "unrecognized file type: \x1b[31m",
       "UnrecognizedFileType(\"\\u{1b}[31m\")"},
  };
  for (const Case& c : cases) {
    // Both renderings come from the same object, so a row that fails points to one variant.
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Pins the tag order: UnrecognizedFileType is the eighth alternative, counting from zero.
  // Reordering the variant changes this number.
  EXPECT_EQ(unknown.variant().index(), 7u);
}

}  // namespace
}  // namespace filetypes
