// The error value of the file-type table and matcher. The builder produces only
// InvalidDefinition, UnrecognizedFileType and Glob; the other variants exist so that callers can
// wrap and aggregate these errors.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"

namespace filetypes {

class FileTypeError {
 public:
  struct Partial {
    std::vector<FileTypeError> errors;
  };
  struct WithLineNumber {
    uint64_t line;
    std::shared_ptr<const FileTypeError> err;
  };
  struct WithPath {
    std::string path;
    std::shared_ptr<const FileTypeError> err;
  };
  struct WithDepth {
    uint64_t depth;
    std::shared_ptr<const FileTypeError> err;
  };
  struct Loop {
    std::string ancestor;
    std::string child;
  };
  struct Io {
    common::Error error;
  };
  struct Glob {
    std::optional<std::string> glob;
    std::string err;
  };
  struct UnrecognizedFileType {
    std::string name;
  };
  struct InvalidDefinition {};

  // In tag order.
  using Variant = std::variant<Partial, WithLineNumber, WithPath, WithDepth, Loop, Io, Glob,
                               UnrecognizedFileType, InvalidDefinition>;

 private:
  template <typename V, typename... A>
  static constexpr bool one_of(const std::variant<A...>*) {
    return (std::is_same_v<V, A> || ...);
  }
  template <typename V>
  static constexpr bool is_alternative = one_of<V>(static_cast<const Variant*>(nullptr));

 public:
  // Implicit from each variant, so that a variant value can be returned where an error is due.
  template <typename V>
  requires is_alternative<std::remove_cvref_t<V>> FileTypeError(V&& value)
      : variant_(std::forward<V>(value)) {}

  const Variant& variant() const { return variant_; }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&variant_);
  }

  // The text shown to users.
  std::string display() const;
  // The variant name followed by its fields, nested errors in their own debug text; strings quoted
  // by common::quote_for_message, paths by common::quote_path.
  std::string debug() const;

 private:
  Variant variant_;
};

template <typename T>
using FileTypeResult = std::expected<T, FileTypeError>;

}  // namespace filetypes
