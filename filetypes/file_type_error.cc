#include "filetypes/file_type_error.h"

#include "common/quoted_text.h"

namespace filetypes {
namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative type.
// An alternative added to the variant without a branch here fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string FileTypeError::display() const {
  return std::visit(
      Overloaded{
          [](const Partial& v) {
            // Nested errors go one to a line with no newline after the last; an empty list gives
            // an empty string.
            std::string text;
            for (size_t i = 0; i < v.errors.size(); ++i) {
              if (i > 0)
                text += '\n';
              text += v.errors[i].display();
            }
            return text;
          },
          [](const WithLineNumber& v) {
            // The held pointer is dereferenced unchecked, here and in the other wrappers, so it
            // must not be null.
            return "line " + std::to_string(v.line) + ": " + v.err->display();
          },
          [](const WithPath& v) { return v.path + ": " + v.err->display(); },
          [](const WithDepth& v) { return v.err->display(); },
          [](const Loop& v) {
            return "File system loop found: " + v.child + " points to an ancestor " + v.ancestor;
          },
          [](const Io& v) { return v.error.chain(); },
          [](const Glob& v) {
            // Without the glob text only the bare reason is shown.
            if (v.glob)
              return "error parsing glob '" + *v.glob + "': " + v.err;
            return v.err;
          },
          [](const UnrecognizedFileType& v) { return "unrecognized file type: " + v.name; },
          [](const InvalidDefinition&) {
            // std::visit needs the same return type from each branch, so the literal is wrapped in
            // std::string.
            return std::string("invalid definition (format is type:glob, e.g., html:*.html)");
          },
      },
      variant_);
}

std::string FileTypeError::debug() const {
  return std::visit(
      Overloaded{
          [](const Partial& v) {
            std::string text = "Partial([";
            for (size_t i = 0; i < v.errors.size(); ++i) {
              if (i > 0)
                text += ", ";
              text += v.errors[i].debug();
            }
            return text + "])";
          },
          [](const WithLineNumber& v) {
            return "WithLineNumber { line: " + std::to_string(v.line) + ", err: " + v.err->debug() +
                   " }";
          },
          [](const WithPath& v) {
            return "WithPath { path: " + common::quote_path(v.path) + ", err: " + v.err->debug() +
                   " }";
          },
          [](const WithDepth& v) {
            // The depth shows up only here; display() passes straight on to the inner error.
            return "WithDepth { depth: " + std::to_string(v.depth) + ", err: " + v.err->debug() +
                   " }";
          },
          [](const Loop& v) {
            return "Loop { ancestor: " + common::quote_path(v.ancestor) +
                   ", child: " + common::quote_path(v.child) + " }";
          },
          [](const Io& v) { return "Io(" + common::quote_for_message(v.error.chain()) + ")"; },
          [](const Glob& v) {
            return "Glob { glob: " +
                   (v.glob ? "Some(" + common::quote_for_message(*v.glob) + ")"
                           : std::string("None")) +
                   ", err: " + common::quote_for_message(v.err) + " }";
          },
          [](const UnrecognizedFileType& v) {
            return "UnrecognizedFileType(" + common::quote_for_message(v.name) + ")";
          },
          [](const InvalidDefinition&) { return std::string("InvalidDefinition"); },
      },
      variant_);
}

}  // namespace filetypes
