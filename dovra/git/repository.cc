/*
 * Wraps libgit2 repositories and their object databases in owning handles, and turns its return
 * codes into results. Opening goes through one path that initializes the library, opens the
 * repository and then loads the object database which the read methods use. A missing object is
 * reported as an empty optional, apart from real failures. Counting commits tries the commit-graph
 * file first and walks the commits only when that gives no answer.
 */
#include "dovra/git/repository.h"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "dovra/git/commit_graph.h"

namespace dovra::git {
namespace {

// Both ways into the library, opening a repository and setting the memory limits, come through
// here first. The option is global to the process, so setting it once covers all handles.
void ensure_libgit2_initialized() {
  // Never shut down: handles may be released while the process ends.
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // Objects are read as git itself reads them, without hashing each one again to check its
    // id: that took about 6% of a build's CPU time. Compressed object data stays guarded by
    // zlib's checksum.
    (void)git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0);
  });
}

git_oid to_git_oid(const ObjectId& id) {
  git_oid oid;
  std::memcpy(oid.id, id.data(), id.size());
  return oid;
}

ObjectKind kind_from_git(git_object_t type) {
  switch (type) {
    case GIT_OBJECT_COMMIT:
      return ObjectKind::kCommit;
    case GIT_OBJECT_TREE:
      return ObjectKind::kTree;
    case GIT_OBJECT_BLOB:
      return ObjectKind::kBlob;
    case GIT_OBJECT_TAG:
      return ObjectKind::kTag;
    default:
      return ObjectKind::kOther;
  }
}

// The returned pointer is owned by the caller, who has to free it.
Result<git_repository*> open_with_flags(const std::string& path, unsigned int flags) {
  ensure_libgit2_initialized();
  git_repository* repo = nullptr;
  const int rc = git_repository_open_ext(&repo, path.c_str(), flags, nullptr);
  const git_error* error = git_error_last();
  // GIT_ENOTFOUND alone also means that no repository is there. The error class tells the two
  // apart, and a missing repository keeps libgit2's own message below.
  const bool config_lookup_failed =
      rc == GIT_ENOTFOUND && error != nullptr && error->klass == GIT_ERROR_CONFIG;
  if (rc == GIT_EOWNER || config_lookup_failed) {
    // The ownership check fails with the missing safe.directory entry as its message; opening
    // reads no other configuration value that could be missing.
    return common::fail("repository path '" + path +
                        "' is not owned by the current user (not listed in safe.directory)");
  }
  if (rc < 0)
    return common::fail(last_git_error(rc));
  return repo;
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kCommit:
      return "commit";
    case ObjectKind::kTree:
      return "tree";
    case ObjectKind::kBlob:
      return "blob";
    case ObjectKind::kTag:
      return "tag";
    case ObjectKind::kOther:
      break;
  }
  return "unknown";
}

ObjectId from_git_oid(const git_oid& oid) {
  ObjectId id;
  std::memcpy(id.data(), oid.id, id.size());
  return id;
}

common::Error object_not_found(const ObjectId& id) {
  return common::Error("An object with id " + to_hex(id) + " could not be found");
}

// Call this right after the failing call and on the same thread: libgit2 keeps its last error per
// thread, and later calls may replace it. Without a message the code itself is shown, as in "git
// error -3".
common::Error last_git_error(int code) {
  const git_error* error = git_error_last();
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    return common::Error(error->message);
  }
  return common::Error("git error " + std::to_string(code));
}

OdbObject& OdbObject::operator=(OdbObject&& other) noexcept {
  // Without this check a self-assignment would free the object and end up holding nothing.
  if (this != &other) {
    reset();
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

ObjectKind OdbObject::kind() const {
  return kind_from_git(git_odb_object_type(object_));
}

// The view points into memory owned by the held object and ends with it; copy the bytes to keep
// them longer.
std::string_view OdbObject::data() const {
  return {static_cast<const char*>(git_odb_object_data(object_)), git_odb_object_size(object_)};
}

void OdbObject::reset() {
  // The field is cleared as the object is freed, so a second reset does nothing.
  if (object_ != nullptr)
    git_odb_object_free(std::exchange(object_, nullptr));
}

Repository::~Repository() {
  if (odb_ != nullptr)
    git_odb_free(odb_);
  if (repo_ != nullptr)
    git_repository_free(repo_);
}

Repository& Repository::operator=(Repository&& other) noexcept {
  if (this != &other) {
    // The local takes over the present handles, and its destructor frees them once the new ones
    // are in place.
    Repository old(std::move(*this));
    repo_ = std::exchange(other.repo_, nullptr);
    odb_ = std::exchange(other.odb_, nullptr);
  }
  return *this;
}

Status Repository::load_odb() {
  // This hands out a reference of its own, which is why the destructor frees odb_ as well as the
  // repository.
  const int rc = git_repository_odb(&odb_, repo_);
  if (rc < 0)
    return common::fail(last_git_error(rc));
  return {};
}

Result<Repository> Repository::open_with(const std::string& path, unsigned int flags) {
  auto opened = open_with_flags(path, flags);
  if (!opened)
    return common::fail(std::move(opened.error()));
  // Wrapped before the next step that can fail, so that the destructor frees the repository if
  // loading the object database fails.
  Repository repo(*opened);
  if (auto st = repo.load_odb(); !st)
    return common::fail(std::move(st.error()));
  return repo;
}

Result<Repository> Repository::open(const std::string& path) {
  // Without searching, the path itself has to be the repository; discover also looks in the parent
  // directories.
  return open_with(path, GIT_REPOSITORY_OPEN_NO_SEARCH);
}

Result<Repository> Repository::discover(const std::string& path) {
  return open_with(path, 0);
}

Result<Repository> Repository::thread_handle() const {
  // Opens the same repository again, so the new handle shares neither the repository nor the
  // database pointer with this one.
  return open(git_dir());
}

std::string Repository::git_dir() const {
  return git_repository_path(repo_);
}

std::string Repository::common_git_dir() const {
  return git_repository_commondir(repo_);
}

std::optional<std::string> Repository::workdir() const {
  const char* dir = git_repository_workdir(repo_);
  // A bare repository has no working directory, and libgit2 returns null for it.
  if (dir == nullptr)
    return std::nullopt;
  return std::string(dir);
}

Result<ObjectId> Repository::head_commit() const {
  git_oid oid;
  // Follows HEAD through its branch to an id. On a branch without commits this fails, and the
  // error is passed on.
  const int rc = git_reference_name_to_id(&oid, repo_, "HEAD");
  if (rc < 0)
    return common::fail(last_git_error(rc));
  return from_git_oid(oid);
}

Result<uint64_t> Repository::count_first_parent_commits(const ObjectId& commit,
                                                        std::stop_token stop) const {
  // git's own index of the commits answers at once where it holds the chain.
  if (auto counted = first_parent_count_from_commit_graph(common_git_dir(), commit))
    return *counted;
  git_revwalk* raw = nullptr;
  if (const int rc = git_revwalk_new(&raw, repo_); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  // Owns the walk from here on, so each return below frees it.
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> walk(raw, git_revwalk_free);
  if (const int rc = git_revwalk_simplify_first_parent(walk.get()); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  const git_oid start = to_git_oid(commit);
  if (const int rc = git_revwalk_push(walk.get(), &start); rc < 0) {
    return common::fail(last_git_error(rc));
  }
  uint64_t count = 0;
  git_oid oid;
  // A requested stop returns the count so far as an ordinary value, so a caller that passes a
  // token has to check it before trusting the number.
  while (!stop.stop_requested()) {
    const int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER)
      break;
    ++count;  // a failed item counts too; libgit2 cannot go on after it
    if (rc < 0)
      break;
  }
  return count;
}

Result<std::optional<ObjectHeader>> Repository::read_header(const ObjectId& id) const {
  const git_oid oid = to_git_oid(id);
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  const int rc = git_odb_read_header(&size, &type, odb_, &oid);
  // Missing is an answer here and not an error, which lets callers tell an absent object from one
  // that cannot be read.
  if (rc == GIT_ENOTFOUND)
    return std::optional<ObjectHeader>();
  if (rc < 0)
    return common::fail(last_git_error(rc));
  return std::optional<ObjectHeader>(ObjectHeader{kind_from_git(type), size});
}

Result<std::optional<OdbObject>> Repository::read_object(const ObjectId& id) const {
  const git_oid oid = to_git_oid(id);
  git_odb_object* raw = nullptr;
  const int rc = git_odb_read(&raw, odb_, &oid);
  if (rc == GIT_ENOTFOUND)
    return std::optional<OdbObject>();
  if (rc < 0)
    return common::fail(last_git_error(rc));
  // The wrapper takes over the raw object and frees it later.
  return std::optional<OdbObject>(OdbObject(raw));
}

// Only ever lowers libgit2's limits, which are global to the process; settings already at or below
// the new values stay as they are.
void limit_mapped_pack_memory(uint64_t bytes) {
  ensure_libgit2_initialized();
  // Windows of an eighth of the cap, so that several packs can be read in turn within it.
  constexpr uint64_t kMinWindow = uint64_t{1} << 20;
  size_t window = 0;
  size_t mapped = 0;
  if (git_libgit2_opts(GIT_OPT_GET_MWINDOW_SIZE, &window) < 0 ||
      git_libgit2_opts(GIT_OPT_GET_MWINDOW_MAPPED_LIMIT, &mapped) < 0) {
    return;
  }
  // A cap of 64 MiB gives windows of 8 MiB, while 4 MiB would give 512 KiB and is raised to the 1
  // MiB minimum.
  const uint64_t new_window = std::max(bytes / 8, kMinWindow);
  if (new_window < window)
    (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, static_cast<size_t>(new_window));
  if (bytes < mapped)
    (void)git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, static_cast<size_t>(bytes));
}

// The repository is open only during this call; the id is returned by value and does not depend on
// it.
Result<ObjectId> discover_head_commit(const std::string& worktree) {
  auto repo = Repository::discover(worktree);
  if (!repo)
    return common::fail(std::move(repo.error()));
  return repo->head_commit();
}

}  // namespace dovra::git
