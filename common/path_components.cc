#include "common/path_components.h"

#include "common/ascii.h"

namespace common {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// End of the piece that starts at `pos` (the next separator or the end of the path).
size_t piece_end(std::string_view path, size_t pos) {
  while (pos < path.size() && !is_path_separator(path[pos]))
    ++pos;
  return pos;
}

// Skips one separator-delimited piece starting at `pos` (after the separators before it).
size_t skip_piece(std::string_view path, size_t pos) {
  while (pos < path.size() && is_path_separator(path[pos]))
    ++pos;
  return piece_end(path, pos);
}

// Length of the prefix at the start of `path`, 0 when there is none.
size_t prefix_length(std::string_view path) {
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':')
    return 2;
  if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
    // \\server\share, \\.\device, \\?\verbatim and \\?\UNC\server\share.
    size_t end = piece_end(path, 2);
    const std::string_view first = path.substr(2, end - 2);
    if (first == "." || first == "?") {
      const size_t second_start = end + (end < path.size() ? 1 : 0);
      end = piece_end(path, second_start);
      const std::string_view second = path.substr(second_start, end - second_start);
      if (first == "?" && second == "UNC")
        end = skip_piece(path, skip_piece(path, end));
      return end;
    }
    return skip_piece(path, end);  // the share
  }
  return 0;
}

}  // namespace

PathComponents::PathComponents(std::string_view path) : path_(path) {
  const size_t n = prefix_length(path);
  prefix_ = path.substr(0, n);
  pos_ = n;
  has_root_ = pos_ < path_.size() && is_path_separator(path_[pos_]);
  // A verbatim or UNC prefix is always followed by a root when anything follows it.
}

bool PathComponents::next(PathComponent& out) {
  if (state_ == State::kPrefix) {
    state_ = State::kRoot;
    if (!prefix_.empty()) {
      out = {PathComponentKind::kPrefix, prefix_};
      return true;
    }
  }
  if (state_ == State::kRoot) {
    state_ = State::kBody;
    if (has_root_) {
      out = {PathComponentKind::kRoot, path_.substr(pos_, 1)};
      ++pos_;
      return true;
    }
  }
  while (pos_ < path_.size()) {
    while (pos_ < path_.size() && is_path_separator(path_[pos_]))
      ++pos_;
    if (pos_ >= path_.size())
      break;
    const size_t end = piece_end(path_, pos_);
    const std::string_view piece = path_.substr(pos_, end - pos_);
    const bool first = at_body_start_;
    at_body_start_ = false;
    pos_ = end;
    if (piece == ".") {
      if (first && !has_root_) {
        out = {PathComponentKind::kCurDir, piece};
        return true;
      }
      continue;
    }
    out = {piece == ".." ? PathComponentKind::kParentDir : PathComponentKind::kNormal, piece};
    return true;
  }
  return false;
}

// The two functions below run for every file of a build, so they scan the text directly instead
// of walking PathComponents; the test checks that both agree with the walk.

bool has_hidden_component(std::string_view path) {
  const size_t start = prefix_length(path);
  const size_t n = path.size();
  for (size_t i = path.find('.', start); i < n; i = path.find('.', i + 1)) {
    if (i != start && !is_path_separator(path[i - 1]))
      continue;  // not the start of a piece
    size_t j = i + 1;
    if (j < n && path[j] == '.')
      ++j;
    if (j < n && !is_path_separator(path[j]))
      return true;  // neither "." nor ".."
  }
  return false;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const size_t start = prefix_length(path);
  size_t end = path.size();
  for (;;) {
    while (end > start && is_path_separator(path[end - 1]))
      --end;
    if (end == start)
      return std::nullopt;
    size_t begin = end;
    while (begin > start && !is_path_separator(path[begin - 1]))
      --begin;
    const std::string_view piece = path.substr(begin, end - begin);
    if (piece == "..")
      return std::nullopt;
    if (piece != ".")
      return piece;
    end = begin;
  }
}

namespace {

bool prefixes_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  if (a.size() == 2 && a[1] == ':' && b[1] == ':') {
    return ascii_lower(a[0]) == ascii_lower(b[0]);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(is_path_separator(a[i]) && is_path_separator(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  PathComponents ca(a), cb(b);
  PathComponent x, y;
  for (;;) {
    const bool has_x = ca.next(x);
    const bool has_y = cb.next(y);
    if (has_x != has_y)
      return false;
    if (!has_x)
      return true;
    if (x.kind != y.kind)
      return false;
    switch (x.kind) {
      case PathComponentKind::kPrefix:
        if (!prefixes_equal(x.text, y.text))
          return false;
        break;
      case PathComponentKind::kRoot:
      case PathComponentKind::kCurDir:
      case PathComponentKind::kParentDir:
        break;
      case PathComponentKind::kNormal:
        if (x.text != y.text)
          return false;
        break;
    }
  }
}

}  // namespace common
