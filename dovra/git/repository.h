// The git repository reader of the index library, over libgit2. A `Repository` is one libgit2
// handle: it may move between threads but is never used by two threads at once, so every thread
// that reads objects works through its own handle (`thread_handle`). Messages that the index
// tool shows are made here, not taken from libgit2, where libgit2's own text would mislead.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "dovra/object_id.h"

struct git_repository;
struct git_odb;
struct git_odb_object;
struct git_oid;

namespace dovra::git {

using common::Result;
using common::Status;

enum class ObjectKind { kCommit, kTree, kBlob, kTag, kOther };

// "commit", "tree", "blob" or "tag".
std::string_view object_kind_name(ObjectKind kind);

struct ObjectHeader {
  ObjectKind kind;
  uint64_t size;
};

// One object read from the object store; its data stays valid while the object lives.
class OdbObject {
 public:
  OdbObject() = default;
  explicit OdbObject(git_odb_object* object) : object_(object) {}
  ~OdbObject() { reset(); }
  OdbObject(OdbObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OdbObject& operator=(OdbObject&& other) noexcept;
  OdbObject(const OdbObject&) = delete;
  OdbObject& operator=(const OdbObject&) = delete;

  ObjectKind kind() const;
  std::string_view data() const;
  void reset();

 private:
  git_odb_object* object_ = nullptr;
};

class Repository {
 public:
  Repository() = default;
  ~Repository();
  Repository(Repository&& other) noexcept
      : repo_(std::exchange(other.repo_, nullptr)), odb_(std::exchange(other.odb_, nullptr)) {}
  Repository& operator=(Repository&& other) noexcept;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Opens the repository at `path` exactly (a worktree with its .git entry, or a git
  // directory); parent directories are not searched. The ownership check applies.
  static Result<Repository> open(const std::string& path);
  // Searches `path` and then each parent directory for a repository.
  static Result<Repository> discover(const std::string& path);

  // A new handle on the same repository, for another thread.
  Result<Repository> thread_handle() const;

  // The git directory (of a linked worktree: its own one), with a trailing separator.
  std::string git_dir() const;
  // The directory shared by all worktrees of the repository, with a trailing separator.
  std::string common_git_dir() const;
  // The worktree, with a trailing separator; none for a bare repository.
  std::optional<std::string> workdir() const;

  // HEAD peeled to the object id it names.
  Result<ObjectId> head_commit() const;
  // Commits on the first-parent chain of `commit`, the commit itself included. A stop request
  // ends the count early, with a count of no use.
  Result<uint64_t> count_first_parent_commits(const ObjectId& commit,
                                              std::stop_token stop = {}) const;

  // Kind and size of an object without reading its data; none when there is no such object.
  Result<std::optional<ObjectHeader>> read_header(const ObjectId& id) const;
  // The object with its data; none when there is no such object.
  Result<std::optional<OdbObject>> read_object(const ObjectId& id) const;

  git_repository* raw() const { return repo_; }

 private:
  explicit Repository(git_repository* repo) : repo_(repo) {}
  static Result<Repository> open_with(const std::string& path, unsigned int flags);
  Status load_odb();

  git_repository* repo_ = nullptr;
  git_odb* odb_ = nullptr;
};

// HEAD of the repository found from `worktree` upwards, peeled to its object id.
Result<ObjectId> discover_head_commit(const std::string& worktree);

// Caps, for the whole process, the memory that mapped pack files take: past `bytes`, the least
// recently used windows of the packs are unmapped, and mapped again if read again. Without a
// cap every window read stays mapped while its repository is open, which counts against a
// memory-bounded build as much as its own tables. Only lowers libgit2's own caps.
void limit_mapped_pack_memory(uint64_t bytes);

// For the few callers that use libgit2 directly.
ObjectId from_git_oid(const git_oid& oid);

// The error for an object that the store does not hold.
common::Error object_not_found(const ObjectId& id);

// The error of a failed libgit2 call: libgit2's last message for this thread.
common::Error last_git_error(int code);

}  // namespace dovra::git
