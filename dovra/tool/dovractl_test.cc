// End-to-end tests: the built dovractl run on real repositories made with the git command line
// in a temporary directory.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/quoted_text.h"
#include "common/utf8.h"
#include "dovra/git/testing/git_fixture.h"
#include "dovra/tool/result_line.h"
#include "dovra/tool/testing/index_reader.h"
#include "platform/owned_dir.h"
#include "platform/testing/files.h"

// The environment of the test process, which POSIX leaves to programs to declare; start_program
// copies from it for each child.
extern char** environ;

namespace dovra::tool {
namespace {

namespace fs = std::filesystem;
using platform::test_support::read_text;
using platform::test_support::write_text;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// What the child gets as descriptor 1: a file that is read back later, nothing at all, or the
// write end of a pipe whose read end is already closed.
enum class StdoutMode { kCapture, kClosed, kBrokenPipe };

// The outcome of one child. With closed or broken standard output `out` is empty, because the file
// made for it is created but not connected to descriptor 1.
struct RunResult {
  // No exit code or signal maps to -1, so a result that was not filled in fails every status
  // check.
  int status = -1;
  std::string out;
  std::string err;
};

// How a child is run.
struct ChildOptions {
  // Entries "NAME=value" added to the environment, in place of the test's own for those names.
  std::vector<std::string> env;
  StdoutMode mode = StdoutMode::kCapture;
  // RLIMIT_FSIZE for the child, with SIGXFSZ ignored: a write past it fails with EFBIG, as on a
  // full disk.
  std::optional<rlim_t> file_size_limit;
  // Run as the unprivileged user "nobody" when the test runs as root, whom permissions do not
  // stop; other users run as themselves.
  bool unprivileged = false;
};

// This helper and the three after it each set one field, so that a call can pass its options as a
// temporary. A test that needs two sets the second by hand, as the read-only cache test does.
ChildOptions with_env(std::vector<std::string> env) {
  ChildOptions options;
  options.env = std::move(env);
  return options;
}
ChildOptions with_stdout(StdoutMode mode) {
  ChildOptions options;
  options.mode = mode;
  return options;
}
ChildOptions unprivileged() {
  ChildOptions options;
  options.unprivileged = true;
  return options;
}
// The limit counts bytes per file, not in total: with 16384, many files up to that size can be
// written, and the first one to grow beyond it fails.
ChildOptions with_file_size_limit(rlim_t bytes) {
  ChildOptions options;
  options.file_size_limit = bytes;
  return options;
}

// Serves as user id and as group id. Being a number, it needs no account lookup.
constexpr uid_t kNobody = 65534;

// A child started by start_program; wait() reaps it and collects its output.
class RunningProgram {
 public:
  // There is no destructor that cleans up: reaping the child and deleting both files happen in
  // wait(), which has to be called once per object. A second call would find neither the child nor
  // the files.
  RunningProgram(pid_t pid, fs::path out_path, fs::path err_path)
      : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}
  // Good as a signal target until wait() has reaped the child; after that the system may give the
  // number to another process.
  pid_t pid() const { return pid_; }

  // True once the child's standard error holds `text` (false after 20 seconds without it).
  bool wait_for_stderr(std::string_view text) const {
    // A steady clock keeps the 20 seconds independent of changes to the wall clock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      // Reads the whole file again on each turn, so it does not matter if the text arrives in
      // several writes. As standard error is a file and not a pipe, a slow reader cannot block the
      // child.
      if (read_text(err_path_).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  RunResult wait() {
    // Blocks without a time limit. Without WUNTRACED, waitpid does not report a stopped child, so
    // a program halted by SIGSTOP must be continued before this is called.
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    RunResult result;
    // An exit code is kept as it is; a signal is mapped the way shells do it, so SIGKILL (9)
    // becomes 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    // Read only after the child has been reaped, when all of its output is in the files.
    result.out = read_text(out_path_);
    result.err = read_text(err_path_);
    fs::remove(out_path_);
    fs::remove(err_path_);
    return result;
  }

 private:
  pid_t pid_;
  fs::path out_path_, err_path_;
};

// Starts `argv` in `cwd` with the environment plus `options.env`, standard output and error
// going to files (or standard output closed, or a pipe nobody reads).
RunningProgram start_program(const std::vector<std::string>& argv, const fs::path& cwd,
                             const ChildOptions& options = {}) {
  // Process id and counter together keep the file names apart between test processes running side
  // by side and between runs in one process. The counter is atomic because the parallel build test
  // comes here from four threads.
  static std::atomic<int> counter = 0;
  const fs::path out_path =
      fs::path(::testing::TempDir()) /
      ("dovractl_out_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  const fs::path err_path = out_path.string() + ".err";
  std::vector<std::string> env_strings;
  // The name is compared with its `=`, so an override of HOME replaces `HOME=...` and leaves
  // `HOMEPAGE=...` alone. If the old entry stayed, the child would get the name twice, and which
  // one counted would depend on how it looks the name up.
  const auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(options.env.begin(), options.env.end(),
                       [&](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // DOVRA_ variables of the calling shell are dropped, so settings such as DOVRA_NUM_THREADS
    // reach a child only when a test asks for them.
    if (entry.starts_with("DOVRA_") || overridden(entry))
      continue;
    env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  // Both arrays for execve are finished before the fork: another thread may hold the allocator's
  // lock at that moment, and the child could then hang on its first allocation. The pointers
  // borrow from `argv` and `env_strings`, which must stay unchanged until the exec.
  std::vector<char*> c_argv;
  for (const auto& a : argv)
    c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (const auto& e : env_strings)
    c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  // The -1 means that there is no pipe, which the parent's close below checks. The read end is
  // closed before the fork, so neither parent nor child holds it and the child's first write
  // already finds the pipe broken.
  int pipe_fds[2] = {-1, -1};
  if (options.mode == StdoutMode::kBrokenPipe) {
    EXPECT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
  }
  const bool drop_root = options.unprivileged && ::geteuid() == 0;
  const pid_t pid = ::fork();
  // Up to execve the child makes only thin system calls. It leaves by _exit on failure, which
  // skips the exit handlers of the test process and does not flush its copied stdio buffers a
  // second time.
  if (pid == 0) {
    // The groups and the group id change first, while the process is still root; after setuid it
    // would no longer be allowed to change them. A failure ends the child with 126, so the program
    // cannot run as root by mistake.
    if (drop_root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    // An ignored signal stays ignored across execve, while a handler would be reset, so this
    // choice still holds in the program.
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limit are the same, so a child without privileges cannot raise it again.
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Relative arguments such as `-w repo` are resolved from here on against `cwd`. Status 127
    // stands both for this failure and for a failed exec.
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    // Opened after the change of user, so in an unprivileged run that user must be able to create
    // files in the temporary directory. Mode 0644 lets the test read them afterwards.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err_fd, 2);
    if (options.mode == StdoutMode::kCapture)
      ::dup2(out_fd, 1);
    // Closed only after the files are open. With descriptor 1 free any earlier, open() would hand
    // out the lowest free number, and the output file would become standard output after all.
    if (options.mode == StdoutMode::kClosed)
      ::close(1);
    if (options.mode == StdoutMode::kBrokenPipe)
      ::dup2(pipe_fds[1], 1);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  // The child has its own copy by now; this one would otherwise stay open in the test process for
  // each broken-pipe run.
  if (pipe_fds[1] >= 0)
    ::close(pipe_fds[1]);
  return RunningProgram(pid, out_path, err_path);
}

// Starts the program and waits for its end in one step; tests that watch or signal it while it
// runs use start_program.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      const ChildOptions& options = {}) {
  return start_program(argv, cwd, options).wait();
}

// The exact bytes of a successful result: success_line(5, "cache/ab") gives
// {"success":[5,"cache/ab"],"error":null} and a newline. The number is that of the indexed files.
std::string success_line(uint64_t files, const std::string& dir) {
  return "{\"success\":[" + std::to_string(files) + "," + common::json_string(dir) +
         "],\"error\":null}\n";
}

// The counterpart for a failed build. Such a run still ends with status 0, so the `error` member
// tells of the failure and not the exit status.
std::string error_line(const std::string& message) {
  return "{\"success\":null,\"error\":" + common::json_string(message) + "}\n";
}

// Gives each test its own directory tree, with `repo_` as the path for a repository that the test
// creates itself when it needs one. Runs through dovractl() and start_dovractl() have `root_` as
// their current directory, so tests can pass relative paths such as `repo` and `cache` and check
// which form, relative or absolute, shows up in the output.
class DovractlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("dovractl_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory of the same name may remain from an earlier run that
    // did not reach TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // canonical() needs an existing path, so it comes after the creation. The child gets its
    // current directory from the system with symbolic links resolved; if the temporary directory
    // were reached through a link, comparisons with `root_` would fail.
    root_ = fs::canonical(root_);
    repo_ = root_ / "repo";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A repository whose build under the smallest memory limit spills, and takes a while; returns
  // the commit id of HEAD.
  std::string make_spilling_repo(const fs::path& dir);

  // Runs git in `dir` with the words of `args` (no quoting needed by these tests).
  std::string git(const fs::path& dir, const std::string& args) {
    // `commit -q -m first` becomes four arguments. Runs of blanks collapse, and a quote would stay
    // in its word as a plain character.
    std::vector<std::string> words;
    std::istringstream stream(args);
    for (std::string word; stream >> word;)
      words.push_back(word);
    return git::test_support::git(dir.string(), words);
  }

  // A repository with files of several kinds; returns the commit id of HEAD.
  std::string make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git(dir, "init -q");
    // Many tests expect counts based on these five files, and Filters depends on their names and
    // types: 5 files without a filter, 4 with hidden-file-filter and 3 with
    // ripgrep-default-filter. Another file here changes all those numbers.
    write_text(dir / "src/main.rs", "fn main() {\n    println!(\"hello world\");\n}\n");
    write_text(dir / "src/lib.cc", "int answer() { return 42; }\n");
    write_text(dir / "README.md", "# Sample\n\nSome documentation text.\n");
    write_text(dir / ".github/ci.yml", "name: continuous integration\n");
    write_text(dir / "notes.unknownext", "plain words in an unknown file type\n");
    git(dir, "add -A");
    git(dir, "commit -q -m first");
    // The id also names the index directory below the cache, so tests build the expected paths
    // from it.
    return git(dir, "rev-parse HEAD");
  }

  RunResult dovractl(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    return run_program(dovractl_argv(args), root_, options);
  }
  RunningProgram start_dovractl(const std::vector<std::string>& args,
                                const ChildOptions& options = {}) {
    return start_program(dovractl_argv(args), root_, options);
  }
  // DOVRACTL_PATH comes from the build as a string. The child changes directory before the exec,
  // so a relative path would be looked up from there.
  static std::vector<std::string> dovractl_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DOVRACTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Where a build without -C puts its indexes. The build creates this directory itself, whereas a
  // directory given with -C has to exist already.
  fs::path default_cache() const { return repo_ / ".git/zember/dovra"; }

  // Names in `dir` that a finished run must not leave behind.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    // A cache that was not created has nothing left over; directory_iterator would throw on it.
    if (!fs::exists(dir))
      return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      // Staging names begin with the commit id, as in `<id>.staging.1.abc`, hence the search
      // inside the name. Directories with `.stale.` are not listed, so a test that cares about
      // them checks them by name.
      if (name.starts_with("dovra-spill-") || name.find(".staging.") != std::string::npos) {
        names.push_back(name);
      }
    }
    return names;
  }

  fs::path root_;
  fs::path repo_;
};

// Checks that the program carries out what the parser decides: the text arrives on the right
// stream, the other stream stays empty and the status is passed on.
TEST_F(DovractlTest, HelpAndUsageErrors) {
  RunResult r = dovractl({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Dovra index management tool\n"));

  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}, {"build", "-h"}}) {
    r = dovractl(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_THAT(r.out, HasSubstr("Usage: dovractl"));
    EXPECT_EQ(r.err, "");
  }

  for (auto args : std::vector<std::vector<std::string>>{{"--version"},
                                                         {"build", "-M", "1.5"},
                                                         {"build", "-f", "hidden"},
                                                         {"build", "-w", "a", "-w", "b"},
                                                         {"build", "--cache-path="}}) {
    r = dovractl(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: "));
  }
}

TEST_F(DovractlTest, BuildsHeadIntoTheDefaultCacheDirectory) {
  const std::string head = make_repo(repo_);
  RunResult r = dovractl({"build", "-w", repo_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path index_dir = default_cache() / head;
  EXPECT_EQ(r.out, success_line(5, index_dir.string()));
  // MatchesRegex has to match all of standard error, so this also shows that nothing else was
  // printed. The dots in the path act as wildcards and match themselves.
  EXPECT_THAT(r.err, MatchesRegex("Using memory-bounded indexing with [0-9]+MB limit \\(spill "
                                  "dir: " +
                                  default_cache().string() + "/dovra-spill-[A-Za-z0-9]{6}\\)\n"));
  // The revision is 1 for this single commit; the test with two commits sees 2 for the second.
  EXPECT_EQ(read_text(index_dir / "metadata.json"), R"({"version":4,"git_revision":1})");
  const auto index = test_support::read_index(index_dir);
  EXPECT_EQ(index.commit_hex, head);
  EXPECT_EQ(index.scheme_name, "rovaru-sparse-freq");
  EXPECT_THAT(index.paths, ::testing::UnorderedElementsAre("src/main.rs", "src/lib.cc", "README.md",
                                                           ".github/ci.yml", "notes.unknownext"));
  EXPECT_GT(index.ngram_count, 20u);
  // An n-gram in the index occurs in at least one document, so there cannot be fewer postings than
  // n-grams.
  EXPECT_GE(index.posting_count, index.ngram_count);
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());

  // A worktree given as a relative path, from a subdirectory's view of the current directory.
  r = run_program({DOVRACTL_PATH, "build"}, repo_);
  // The worktree is the default `.`, yet the result still names the index by its absolute path.
  EXPECT_EQ(r.out, success_line(5, index_dir.string()));
}

TEST_F(DovractlTest, MemoryLimitLines) {
  make_repo(repo_);
  const fs::path cache = root_ / "cache";
  fs::create_directories(cache);
  // 64 is the floor: 63 is raised with a warning, 64 is taken without one. The plus sign of +65 is
  // gone from the printed number. The last limit, the largest uint64_t, does not fit in 64 bits
  // once turned into bytes, and the build must still finish. As the rows share a cache, the index
  // exists from the second row on, and the line is expected all the same.
  const struct {
    std::string limit;
    std::string prefix;
  } rows[] = {
      {"0",
       "Warning: memory limit 0MB is below minimum (64MB), using 64MB instead\nUsing "
       "memory-bounded indexing with 64MB limit"},
      {"63",
       "Warning: memory limit 63MB is below minimum (64MB), using 64MB instead\nUsing "
       "memory-bounded indexing with 64MB limit"},
      {"64", "Using memory-bounded indexing with 64MB limit"},
      {"+65", "Using memory-bounded indexing with 65MB limit"},
      {"18446744073709551615", "Using memory-bounded indexing with 18446744073709551615MB limit"},
  };
  for (const auto& row : rows) {
    RunResult r = dovractl({"build", "-w", "repo", "-C", cache.string(), "-M", row.limit});
    EXPECT_THAT(r.err, StartsWith(row.prefix + " (spill dir: " + cache.string() + "/dovra-spill-"))
        << row.limit;
    EXPECT_THAT(r.out, StartsWith("{\"success\":[5,")) << row.limit;
  }
}

TEST_F(DovractlTest, CommitsByIdAndBadIds) {
  const std::string first = make_repo(repo_);
  write_text(repo_ / "second.txt", "another file\n");
  git(repo_, "add -A");
  git(repo_, "commit -q -m second");
  const std::string head = git(repo_, "rev-parse HEAD");
  const std::string tree = git(repo_, "rev-parse HEAD^{tree}");

  // An id in capitals is accepted, but the index directory carries the lower-case form.
  std::string upper = first;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  RunResult r = dovractl({"build", "-w", "repo", "-c", upper});
  EXPECT_EQ(r.out, success_line(5, (default_cache() / first).string()));
  EXPECT_EQ(read_text(default_cache() / first / "metadata.json"),
            R"({"version":4,"git_revision":1})");

  r = dovractl({"build", "-w", "repo"});
  EXPECT_EQ(r.out, success_line(6, (default_cache() / head).string()));
  EXPECT_EQ(read_text(default_cache() / head / "metadata.json"),
            R"({"version":4,"git_revision":2})");

  // -c wants the full 40 digits. `HEAD` (4 characters), the 7-digit abbreviation and the id with a
  // leading blank (41) are refused for their length, the trailing `g` for its content. The last
  // two rows are well-formed ids that name a tree and no object at all.
  const struct {
    std::string commit;
    std::string message;
  } rows[] = {
      {"HEAD", "A hash sized 4 hexadecimal characters is invalid"},
      {head.substr(0, 7), "A hash sized 7 hexadecimal characters is invalid"},
      {head.substr(0, 39) + "g", "Invalid character encountered"},
      {" " + head, "A hash sized 41 hexadecimal characters is invalid"},
      {tree, "Object named " + tree + " was supposed to be of kind commit, but was kind tree."},
      {std::string(40, '1'), "An object with id " + std::string(40, '1') + " could not be found"},
  };
  for (const auto& row : rows) {
    r = dovractl({"build", "-w", "repo", "-c", row.commit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, error_line(row.message)) << row.commit;
  }
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());
}

TEST_F(DovractlTest, WorktreesThatAreNotRepositories) {
  fs::create_directories(root_ / "plain");
  RunResult r = dovractl({"build", "-w", "plain"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("{\"success\":null,\"error\":\"failed to open Git repository: "));

  r = dovractl({"build", "-w", "missing"});
  // The message quotes the worktree as it was typed, not made absolute.
  EXPECT_EQ(r.out, error_line("No such file or directory at path \"missing\""));

  // With a cache path and a commit the run gets as far as opening the repository.
  make_repo(repo_);
  fs::create_directories(repo_ / "sub");
  // The worktree is a directory inside the repository, which must not count as a failure to open
  // it. The error text is otherwise left open; the cache directory must not have been created on
  // the way.
  r = dovractl({"build", "-w", "repo/sub", "-C", "cache", "-c", std::string(40, 'a')});
  EXPECT_THAT(r.out, StartsWith("{\"success\":null,\"error\":\""));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("failed to open Git repository")));
  EXPECT_FALSE(fs::exists(root_ / "cache"));
}

TEST_F(DovractlTest, CacheDirectoryErrorsAndRelativePaths) {
  make_repo(repo_);
  RunResult r = dovractl({"build", "-w", "repo", "-C", "missing/dir"});
  // A directory given with -C is not created; the message names the spill directory that could not
  // be made inside it. The \" in the raw string is the JSON escape of the quote before the path.
  EXPECT_THAT(r.out, StartsWith(R"({"success":null,"error":"No such file or directory at path \")" +
                                root_.string() + "/missing/dir/dovra-spill-"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  fs::create_directories(root_ / "cache");
  r = dovractl({"build", "-w", "repo", "-C", "cache"});
  const std::string head = git(repo_, "rev-parse HEAD");
  // The result line keeps the cache path as typed, while the spill line below shows it as an
  // absolute path.
  EXPECT_EQ(r.out, success_line(5, "cache/" + head));
  EXPECT_THAT(r.err, HasSubstr("(spill dir: " + root_.string() + "/cache/dovra-spill-"));
  EXPECT_THAT(leftovers(root_ / "cache"), ::testing::IsEmpty());
}

TEST_F(DovractlTest, Filters) {
  make_repo(repo_);
  const struct {
    std::vector<std::string> filter;
    uint64_t files;
  } rows[] = {
      {{}, 5},
      {{"-f", "no-filter"}, 5},
      {{"-f", "hidden-file-filter"}, 4},
      {{"-f", "ripgrep-default-filter"}, 3},
  };
  for (const auto& row : rows) {
    // Each row has its own cache, so no build can answer with an index that another filter left
    // for the same commit. Two rows expect 5 files, so the filter's name goes into the directory
    // name as well.
    const fs::path cache =
        root_ / ("cache" + std::to_string(row.files) + (row.filter.empty() ? "" : row.filter[1]));
    fs::create_directories(cache);
    std::vector<std::string> args = {"build", "-w", "repo", "-C", cache.string()};
    args.insert(args.end(), row.filter.begin(), row.filter.end());
    RunResult r = dovractl(args);
    EXPECT_THAT(r.out, StartsWith("{\"success\":[" + std::to_string(row.files) + ","))
        << (row.filter.empty() ? "none" : row.filter[1]);
  }
}

TEST_F(DovractlTest, AMissingBlobFailsTheBuild) {
  const std::string head = make_repo(repo_);
  const std::string blob = git(repo_, "rev-parse HEAD:src/lib.cc");
  // Git keeps a loose object in a directory named by the first two digits of its id, under the
  // other 38. The assertion below confirms that the object was loose and not in a pack.
  const fs::path loose = repo_ / ".git/objects" / blob.substr(0, 2) / blob.substr(2);
  ASSERT_TRUE(fs::remove(loose));
  RunResult r = dovractl({"build", "-w", "repo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, error_line("failed to read src/lib.cc (blob " + blob + ")"));
  EXPECT_THAT(r.err, HasSubstr("error: failed to read src/lib.cc (blob " + blob +
                               "): An object with id " + blob + " could not be found\n"));
  // Nothing may remain under the commit's name, since the next run looks there for a finished
  // index.
  EXPECT_FALSE(fs::exists(default_cache() / head));
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());

  // Once the blob is back, the build indexes every file.
  git(repo_, "hash-object -w src/lib.cc");
  r = dovractl({"build", "-w", "repo"});
  EXPECT_EQ(r.out, success_line(5, (default_cache() / head).string()));
}

TEST_F(DovractlTest, SubmodulesAreIndexedUnderTheirPath) {
  const fs::path library = root_ / "library";
  make_repo(library);
  const std::string before = make_repo(repo_);
  // With no remote configured, git resolves `../library` against the repository itself, which
  // gives the directory next to `repo`.
  git(repo_, "submodule add -q ../library vendor/library");
  git(repo_, "commit -q -m submodule");
  RunResult r = dovractl({"build", "-w", "repo"});
  const std::string head = git(repo_, "rev-parse HEAD");
  // The main commit has .gitmodules and the submodule link besides its five files.
  EXPECT_EQ(r.out, success_line(7 + 5, (default_cache() / head).string()));
  const auto index = test_support::read_index(default_cache() / head);
  EXPECT_THAT(index.paths, ::testing::Contains("vendor/library/src/main.rs"));
  EXPECT_THAT(index.paths, ::testing::Contains("src/main.rs"));

  // Another commit gets the submodules that HEAD records.
  r = dovractl({"build", "-w", "repo", "-c", before});
  EXPECT_EQ(r.out, success_line(5 + 5, (default_cache() / before).string()));

  // A submodule whose checkout is missing is skipped without a word.
  fs::remove_all(repo_ / "vendor/library");
  // The finished index has to go too, or the run would return it with its 12 files and not look at
  // the submodules.
  fs::remove_all(default_cache() / head);
  r = dovractl({"build", "-w", "repo"});
  EXPECT_EQ(r.out, success_line(7, (default_cache() / head).string()));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("library")));
}

// Text with about one distinct n-gram per byte, so that a few megabytes outgrow the smallest
// memory limit many times over.
std::string random_text(std::mt19937& random, size_t lines) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string text;
  // A line has 12 words of 3 to 10 characters, 6.5 on average, each followed by a blank. With the
  // newline that is about 91 bytes, so 800 lines make some 73 kB.
  for (size_t line = 0; line < lines; ++line) {
    for (int word = 0; word < 12; ++word) {
      const int length = 3 + static_cast<int>(random() % 8);
      for (int i = 0; i < length; ++i)
        text += kChars[random() % kChars.size()];
      text += ' ';
    }
    text += '\n';
  }
  return text;
}

std::string DovractlTest::make_spilling_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, "init -q");
  // The C++ standard fixes the sequence of mt19937 for a given seed, and random_text uses plain
  // remainders instead of a distribution, whose results may differ between libraries. The file
  // contents are therefore the same in every run.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) {
    // Sixty files of about 73 kB, spread over dir0 to dir6, come to some 4.4 MB.
    write_text(dir / ("dir" + std::to_string(i % 7)) / ("file" + std::to_string(i) + ".txt"),
               random_text(random, 800));
  }
  git(dir, "add -A");
  git(dir, "commit -q -m big");
  return git(dir, "rev-parse HEAD");
}

TEST_F(DovractlTest, SmallMemoryLimitSpillsAndGivesTheSameIndex) {
  const std::string head = make_spilling_repo(repo_);
  fs::create_directories(root_ / "small");
  fs::create_directories(root_ / "large");

  // 64 is the lowest limit the program accepts without raising it; the 100000 of the other run
  // leaves no need to spill.
  RunResult small = dovractl({"build", "-w", "repo", "-C", "small", "-M", "64"});
  EXPECT_EQ(small.out, success_line(60, "small/" + head));
  RunResult large = dovractl({"build", "-w", "repo", "-C", "large", "-M", "100000"});
  EXPECT_EQ(large.out, success_line(60, "large/" + head));

  // The comparison means something only if the small run had to spill. The first check therefore
  // asks for more than twice 67108864 bytes, the limit of 64 MB, which takes at least 1766023
  // n-grams of 76 bytes.
  const auto small_index = test_support::read_index(root_ / "small" / head);
  const auto large_index = test_support::read_index(root_ / "large" / head);
  // Without a spill the estimate (76 bytes per n-gram at least) would have passed the limit.
  EXPECT_GT(small_index.ngram_count * 76, 2 * 67108864u);
  EXPECT_EQ(small_index.ngram_count, large_index.ngram_count);
  EXPECT_EQ(small_index.posting_count, large_index.posting_count);
  // Document ids follow thread timing, so this value can agree only if it does not depend on how
  // the documents are numbered.
  EXPECT_EQ(small_index.fingerprint, large_index.fingerprint);
  EXPECT_THAT(leftovers(root_ / "small"), ::testing::IsEmpty());
}

// The name of a directory in `dir` that starts with `prefix` and is not in `known`, once one
// appears (empty after 20 seconds without one).
std::string wait_for_new_dir(const fs::path& dir, std::string_view prefix,
                             const std::vector<std::string>& known = {}) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // With an error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the polling goes on.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(prefix) && std::find(known.begin(), known.end(), name) == known.end())
        return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

TEST_F(DovractlTest, TerminationSignalsRemoveTheSpillDirectory) {
  make_spilling_repo(repo_);
  fs::create_directories(root_ / "cache");
  for (const int signal : {SIGINT, SIGTERM}) {
    RunningProgram build = start_dovractl({"build", "-w", "repo", "-C", "cache", "-M", "64"});
    // The line comes once the spill directory is set up.
    ASSERT_TRUE(build.wait_for_stderr("(spill dir: "));
    // Having seen the line, the test knows that there is a directory to remove. The repository is
    // big enough for the build to be still at work when the signal arrives.
    ASSERT_EQ(::kill(build.pid(), signal), 0);
    const RunResult r = build.wait();
    // 130 for SIGINT and 143 for SIGTERM. wait() gives the same number for a death by the signal
    // and for an exit with that code, so either way of ending passes.
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(leftovers(root_ / "cache"), ::testing::IsEmpty()) << signal;
  }
}

TEST_F(DovractlTest, LeftoversOfEndedBuildsGoAndThoseOfRunningOnesStay) {
  const std::string head = make_spilling_repo(repo_);
  const fs::path cache = root_ / "cache";
  fs::create_directories(cache);
  const std::vector<std::string> spilling = {"build", "-w", "repo", "-C", "cache", "-M", "64"};

  // A build killed while it runs leaves its spill directory behind.
  RunningProgram killed = start_dovractl(spilling);
  ASSERT_TRUE(killed.wait_for_stderr("(spill dir: "));
  // The name is kept to recognise this directory later and to tell it from the spill directory of
  // the next build.
  const std::string killed_spill = wait_for_new_dir(cache, "dovra-spill-");
  ASSERT_NE(killed_spill, "");
  // SIGKILL cannot be caught, so the program gets no chance to clean up.
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
  EXPECT_EQ(leftovers(cache), std::vector<std::string>{killed_spill});

  // Staging directories of writers that are gone, and one that a running process holds.
  const std::string gone = head + ".staging.1.abc";
  const std::string set_aside = head + ".stale.1.abc";
  const std::string held = head + ".staging.2.def";
  for (const auto& name : {gone, set_aside, held})
    fs::create_directories(cache / name / "inner");
  // The lock kept in this variable is what marks `held` as in use; `gone` and `set_aside` have
  // none. The result has two layers, and the assertion checks that both hold a value.
  auto held_lock = platform::DirectoryLock::try_exclusive((cache / held).string());
  ASSERT_TRUE(held_lock && *held_lock);

  // A build that is running (stopped here, its directories locked) keeps its spill directory
  // while another build runs to the end.
  RunningProgram running = start_dovractl(spilling);
  ASSERT_TRUE(running.wait_for_stderr("(spill dir: "));
  const std::string running_spill = wait_for_new_dir(cache, "dovra-spill-", {killed_spill});
  ASSERT_NE(running_spill, "");
  // SIGSTOP freezes the process without ending it, so it keeps its locks while the other build
  // runs from start to finish on the same cache.
  ASSERT_EQ(::kill(running.pid(), SIGSTOP), 0);
  RunResult other = dovractl({"build", "-w", "repo", "-C", "cache"});
  EXPECT_EQ(other.out, success_line(60, "cache/" + head));
  EXPECT_TRUE(fs::exists(cache / running_spill));
  ASSERT_EQ(::kill(running.pid(), SIGCONT), 0);
  const RunResult finished = running.wait();
  EXPECT_EQ(finished.status, 0);
  // The other build has already put the index for this commit in place; the resumed one must still
  // end with the same result.
  EXPECT_EQ(finished.out, success_line(60, "cache/" + head));
  // Either build may have removed the leftovers: each cleans up when it starts.
  EXPECT_FALSE(fs::exists(cache / killed_spill));
  EXPECT_FALSE(fs::exists(cache / gone));
  EXPECT_FALSE(fs::exists(cache / set_aside));
  EXPECT_TRUE(fs::exists(cache / held / "inner"));

  *held_lock = std::nullopt;
  // The index exists by now, so this run has nothing to build, but it still has to clear the
  // directory whose lock was just released.
  EXPECT_EQ(dovractl({"build", "-w", "repo", "-C", "cache"}).out,
            success_line(60, "cache/" + head));
  EXPECT_THAT(leftovers(cache), ::testing::IsEmpty());
}

TEST_F(DovractlTest, RerunReusesTheIndex) {
  const std::string head = make_repo(repo_);
  RunResult r = dovractl({"build", "-w", "repo"});
  const fs::path index_file = default_cache() / head / "index.bin";
  const auto written = fs::last_write_time(index_file);
  // The pause gives a rewritten file a visibly later time, even where file times advance in steps
  // of some milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunResult again = dovractl({"build", "-w", "repo"});
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(fs::last_write_time(index_file), written);
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());
}

TEST_F(DovractlTest, TruncatedIndexFilesAreRebuilt) {
  const std::string head = make_repo(repo_);
  const RunResult first = dovractl({"build", "-w", "repo"});
  const fs::path index_dir = default_cache() / head;
  // Each round starts from the index that the round before repaired, so one file is damaged at a
  // time.
  for (const char* name : {"index.bin", "postings.bin"}) {
    const fs::path file = index_dir / name;
    const auto whole = fs::file_size(file);
    // One missing byte is the smallest truncation. The result line is the same for a reused and
    // for a rebuilt index, so it is the size check below that proves the rebuild.
    fs::resize_file(file, whole - 1);
    RunResult again = dovractl({"build", "-w", "repo"});
    EXPECT_EQ(again.out, first.out) << name;
    // Written again: document ids follow thread timing, so only the size is the same.
    EXPECT_EQ(fs::file_size(file), whole) << name;
    EXPECT_EQ(test_support::read_index(index_dir).paths.size(), 5u) << name;
    EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());
  }
}

TEST_F(DovractlTest, AReadOnlyCacheDirectoryServesItsIndex) {
  const std::string before = make_repo(repo_);
  write_text(repo_ / "second.txt", "another file\n");
  git(repo_, "add -A");
  git(repo_, "commit -q -m second");
  const std::string head = git(repo_, "rev-parse HEAD");
  const fs::path cache = root_ / "cache";
  fs::create_directories(cache);
  const RunResult first = dovractl({"build", "-w", "repo", "-C", "cache"});
  ASSERT_EQ(first.out, success_line(6, "cache/" + head));

  // Read and search, but no new entry: the build runs as a user who may write nothing there.
  fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // Only root may give files away, and only then is it needed: otherwise the child runs as the
  // user who made the repository. lchown changes a symbolic link itself and not its target.
  if (::geteuid() == 0) {
    // That user owns the repository, as the repository reader requires.
    ASSERT_EQ(::lchown(repo_.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(repo_))
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ChildOptions read_only = unprivileged();
  read_only.env = {"HOME=" + root_.string()};  // a home that user may read
  RunResult r = dovractl({"build", "-w", "repo", "-C", "cache"}, read_only);
  EXPECT_EQ(r.out, first.out) << r.err;
  EXPECT_EQ(r.err, "");  // nothing was set up that the memory-limit line could name

  // An index that is not there cannot be built.
  r = dovractl({"build", "-w", "repo", "-C", "cache", "-c", before}, read_only);
  // This commit has no index in the cache, so the build must create something there, which the
  // permissions forbid.
  EXPECT_THAT(r.out, StartsWith(R"({"success":null,"error":"Permission denied at path \")"));
}

TEST_F(DovractlTest, ParallelBuildsOfOneCommit) {
  const std::string head = make_repo(repo_);
  // Sized before the threads start, because each one writes through a reference to its element;
  // growing the vector would move the elements.
  std::vector<RunResult> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // The capture refers to a different element in each round, so no two threads write to the same
    // result. All four builds aim at the same index directory.
    threads.emplace_back([&] { result = dovractl({"build", "-w", "repo"}); });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_line(5, (default_cache() / head).string()));
  }
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());
  EXPECT_EQ(test_support::read_index(default_cache() / head).paths.size(), 5u);
}

TEST_F(DovractlTest, ThreadCountVariables) {
  const std::string head = make_repo(repo_);
  // Asks only that the build gives the right result with each setting, including 0 and the
  // non-number x; how many threads ran is not observed.
  for (std::string env : {"DOVRA_NUM_THREADS=1", "DOVRA_NUM_THREADS=3", "DOVRA_NUM_THREADS=0",
                          "DOVRA_THREADS=2", "DOVRA_NUM_THREADS=x"}) {
    // Cleared so that each setting drives a real build and not the reuse of the index before it.
    fs::remove_all(default_cache());
    RunResult r = dovractl({"build", "-w", "repo"}, with_env({env}));
    EXPECT_EQ(r.out, success_line(5, (default_cache() / head).string())) << env;
  }
}

TEST_F(DovractlTest, ClosedAndBrokenStandardOutput) {
  make_repo(repo_);
  // No standard output at all: the line is dropped and the run still succeeds; the index files
  // must not have taken descriptor 1.
  RunResult r = dovractl({"build", "-w", "repo"}, with_stdout(StdoutMode::kClosed));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = git(repo_, "rev-parse HEAD");
  // With no output to look at, the files are the proof: had one of them been opened as descriptor
  // 1, the result line would have been written into it.
  EXPECT_EQ(read_text(default_cache() / head / "metadata.json"),
            R"({"version":4,"git_revision":1})");
  EXPECT_EQ(test_support::read_index(default_cache() / head).paths.size(), 5u);

  // A reader that went away: an internal stop, not a signal.
  r = dovractl({"build", "-w", "repo"}, with_stdout(StdoutMode::kBrokenPipe));
  // Death by SIGPIPE (13) would show up as 141, so 101 means that the program noticed the failed
  // write and ended by itself.
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed printing to stdout"));
  EXPECT_THAT(leftovers(default_cache()), ::testing::IsEmpty());
}

#ifdef DOVRACTL_USES_MIMALLOC
TEST_F(DovractlTest, AllocatesWithMimalloc) {
  // This variable makes mimalloc report its start on standard error, and a program using another
  // allocator would stay silent. Printing help is enough work to see it.
  RunResult r = dovractl({"--help"}, with_env({"MIMALLOC_VERBOSE=1"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("mimalloc: process init"));
}
#endif

TEST_F(DovractlTest, PathsThatAreNotUtf8AreRefusedBeforeAnyWork) {
  make_repo(repo_);
  // The byte 0xff cannot occur in UTF-8, but Linux accepts it in file names.
  fs::create_directories(root_ / "plain\xff");
  RunResult r = dovractl({"build", "-w", "plain\xff"});
  EXPECT_EQ(r.status, 0);
  // The byte is shown as the four characters \xff inside quotes; error_line then escapes that
  // backslash and the quotes once more for JSON.
  EXPECT_EQ(r.out,
            error_line("worktree path is not valid UTF-8: \"" + root_.string() + "/plain\\xff\""));

  // The index directory's path could not go into the result line.
  fs::create_directories(root_ / "cache\xff");
  r = dovractl({"build", "-w", "repo", "-C", "cache\xff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, error_line("cache path is not valid UTF-8: \"cache\\xff\""));
  // The comparison is exact, so the memory-limit line must be absent, which it would not be had a
  // spill directory been set up first.
  EXPECT_EQ(r.err, "error: cache path is not valid UTF-8: \"cache\\xff\"\n");
  EXPECT_TRUE(fs::is_empty(root_ / "cache\xff"));
}

// A write that fails as on a full disk (the file size limit stands in for the disk): the result
// line keeps the outermost message, standard error gets every cause.
TEST_F(DovractlTest, WriterFailureShowsEveryCauseOnStandardError) {
  fs::create_directories(repo_);
  git(repo_, "init -q");
  // Eight files of 200 lines, about 18 kB each, come to some 146 kB of text with few repeated
  // n-grams.
  std::mt19937 random(3);
  for (int i = 0; i < 8; ++i)
    write_text(repo_ / ("file" + std::to_string(i) + ".txt"), random_text(random, 200));
  git(repo_, "add -A");
  git(repo_, "commit -q -m files");
  const std::string head = git(repo_, "rev-parse HEAD");
  fs::create_directories(root_ / "cache");

  // At 16384 bytes postings.bin runs into the limit. The files that capture the output are under
  // the same limit but stay far smaller.
  RunResult r = dovractl({"build", "-w", "repo", "-C", "cache"}, with_file_size_limit(16384));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, error_line("failed to serialize index"));
  // The leading `.*` takes in the memory-limit line printed earlier. The parts after `.staging.`
  // differ from run to run and are matched by character class.
  EXPECT_THAT(r.err,
              MatchesRegex(".*\nerror: failed to serialize index: failed to write \"cache/" + head +
                           "\\.staging\\.[0-9]+\\.[0-9a-f]+/postings\\.bin\": File "
                           "too large\n"));
  EXPECT_FALSE(fs::exists(root_ / "cache" / head));
  // Exactly one name also means that the failed build did remove its spill directory.
  EXPECT_EQ(leftovers(root_ / "cache").size(), 1u);  // the staging directory, as it was

  // The next build removes it: the build that wrote it is gone.
  r = dovractl({"build", "-w", "repo", "-C", "cache"});
  EXPECT_EQ(r.out, success_line(8, "cache/" + head));
  EXPECT_THAT(leftovers(root_ / "cache"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace dovra::tool
