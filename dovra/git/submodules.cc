#include "dovra/git/submodules.h"

#include <git2.h>

#include <memory>
#include <optional>
#include <unordered_set>

#include "common/ascii.h"
#include "common/path_components.h"
#include "common/utf8.h"
#include "dovra/git/gitmodules.h"
#include "platform/fs.h"

namespace dovra::git {
namespace {

constexpr std::string_view kGitmodules = ".gitmodules";
// Far above any real submodule configuration; keeps a hostile worktree file from being read whole.
constexpr uint64_t kMaxGitmodulesBytes = 64ull << 20;

template <typename T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const { Free(p); }
};
using TreePtr = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using TreeEntryPtr =
    std::unique_ptr<git_tree_entry, GitDeleter<git_tree_entry, git_tree_entry_free>>;
using ReferencePtr = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using IndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;

Result<TreePtr> head_tree(const Repository& repo) {
  git_reference* raw_head = nullptr;
  if (const int rc = git_repository_head(&raw_head, repo.raw()); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  const ReferencePtr head(raw_head);
  git_object* tree = nullptr;
  if (const int rc = git_reference_peel(&tree, head.get(), GIT_OBJECT_TREE); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  return TreePtr(reinterpret_cast<git_tree*>(tree));
}

// The entry at `path` in `tree`, none when a component is missing.
Result<TreeEntryPtr> tree_entry(const git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  const int rc = git_tree_entry_bypath(&entry, tree, path.c_str());
  if (rc == GIT_ENOTFOUND)
    return TreeEntryPtr();
  if (rc < 0)
    return common::fail(last_git_error(rc));
  return TreeEntryPtr(entry);
}

// The text of a blob; none when the object is not a blob.
Result<std::optional<std::string>> blob_text(const Repository& repo, const git_oid& oid) {
  const ObjectId id = from_git_oid(oid);
  auto object = repo.read_object(id);
  if (!object)
    return common::fail(std::move(object.error()));
  if (!*object)
    return common::fail(object_not_found(id));
  if ((*object)->kind() != ObjectKind::kBlob)
    return std::optional<std::string>();
  return std::optional<std::string>(std::string((*object)->data()));
}

// The configuration text: the worktree's file, else the index's entry, else HEAD's entry.
Result<std::optional<std::string>> gitmodules_text(const Repository& repo) {
  if (const auto workdir = repo.workdir()) {
    const std::string path = platform::join_path(*workdir, kGitmodules);
    if (platform::is_regular_file(path)) {
      auto text = platform::read_small_file(path, kMaxGitmodulesBytes);
      if (!text)
        return common::fail(std::move(text.error()));
      return std::optional<std::string>(std::move(*text));
    }
  }
  git_index* raw_index = nullptr;
  if (const int rc = git_repository_index(&raw_index, repo.raw()); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  const IndexPtr index(raw_index);
  // During a merge conflict the current branch's side (stage 2) counts.
  const git_index_entry* entry = git_index_get_bypath(index.get(), ".gitmodules", 0);
  if (entry == nullptr)
    entry = git_index_get_bypath(index.get(), ".gitmodules", 2);
  if (entry != nullptr)
    return blob_text(repo, entry->id);

  auto tree = head_tree(repo);
  if (!tree)
    return common::fail(std::move(tree.error()));
  auto head_entry = tree_entry(tree->get(), std::string(kGitmodules));
  if (!head_entry)
    return common::fail(std::move(head_entry.error()));
  if (!*head_entry)
    return std::optional<std::string>();
  return blob_text(repo, *git_tree_entry_id(head_entry->get()));
}

bool is_within(const std::string& path, const std::string& dir) {
  if (!path.starts_with(dir))
    return false;
  return path.size() == dir.size() || common::is_path_separator(path[dir.size()]) ||
         (!dir.empty() && common::is_path_separator(dir.back()));
}

// A path that exists on disk must resolve (links followed) to a place inside the worktree.
bool stays_inside(const Repository& repo, const std::string& path) {
  const std::string base = repo.workdir().value_or(repo.git_dir());
  const std::string joined = platform::join_path(base, path);
  if (!platform::exists(joined))
    return true;
  auto resolved = platform::canonical_path(joined);
  auto resolved_base = platform::canonical_path(base);
  if (!resolved || !resolved_base)
    return false;
  return *resolved != *resolved_base && is_within(*resolved, *resolved_base);
}

// The commit that HEAD's tree records at `path`, none when there is no submodule entry there.
std::optional<ObjectId> head_gitlink(const git_tree* head, const std::string& path) {
  auto entry = tree_entry(head, path);
  if (!entry || !*entry)
    return std::nullopt;
  if ((static_cast<unsigned>(git_tree_entry_filemode(entry->get())) & 0xF000) != 0xE000) {
    return std::nullopt;
  }
  return from_git_oid(*git_tree_entry_id(entry->get()));
}

}  // namespace

bool is_safe_submodule_path(std::string_view path) {
  if (path.empty())
    return false;
  common::PathComponents components(path);
  common::PathComponent component;
  while (components.next(component)) {
    if (component.kind == common::PathComponentKind::kPrefix ||
        component.kind == common::PathComponentKind::kRoot) {
      return false;
    }
  }
  size_t begin = 0;
  for (;;) {
    size_t end = begin;
    while (end < path.size() && !common::is_path_separator(path[end]))
      ++end;
    const std::string_view piece = path.substr(begin, end - begin);
    if (piece.empty() || piece == "." || piece == ".." || common::ascii_iequals(piece, ".git")) {
      return false;
    }
    if (end == path.size())
      return true;
    begin = end + 1;
  }
}

Result<std::vector<SubmoduleCommit>> list_submodule_commits(const Repository& repo) {
  const std::string index_path = platform::join_path(repo.git_dir(), "index");
  if (auto size = platform::file_size(index_path); size && *size < kMinGitIndexFileBytes) {
    return common::fail("git index file " + index_path + " is truncated (" + std::to_string(*size) +
                        " bytes, minimum " + std::to_string(kMinGitIndexFileBytes) + ")");
  }

  auto text = gitmodules_text(repo);
  if (!text)
    return common::fail(std::move(text.error()));
  std::vector<SubmoduleCommit> submodules;
  if (!*text)
    return submodules;
  auto entries = parse_gitmodules(**text);
  if (!entries)
    return common::fail(std::move(entries.error()));

  // Without a readable HEAD no submodule has an entry to index.
  const auto head = head_tree(repo);
  if (!head)
    return submodules;
  // Two sections may name one path: it is indexed once, under the first.
  std::unordered_set<std::string> listed;
  for (GitmodulesEntry& entry : *entries) {
    if (!entry.path || !common::is_valid_utf8(*entry.path) || listed.contains(*entry.path))
      continue;
    // The path comes from repository content: never let it leave the worktree.
    if (!is_safe_submodule_path(*entry.path) || !stays_inside(repo, *entry.path))
      continue;
    const auto commit = head_gitlink(head->get(), *entry.path);
    if (!commit)
      continue;
    listed.insert(*entry.path);
    submodules.push_back(SubmoduleCommit{std::move(*entry.path), *commit});
  }
  return submodules;
}

}  // namespace dovra::git
