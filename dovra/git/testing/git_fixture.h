// Test fixtures: real git repositories made with the git command line in a temporary directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dovra/object_id.h"

namespace dovra::git::test_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs git in `dir` with a fixed identity and no user or system configuration; returns its
// standard output with the trailing line feed removed. A failure fails the test.
inline std::string git(const std::string& dir, const std::vector<std::string>& args) {
  std::string command =
      "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C " + shell_quote(dir) +
      " -c user.name=tester -c user.email=tester@example.com -c init.defaultBranch=main"
      " -c protocol.file.allow=always -c commit.gpgsign=false -c core.autocrlf=false";
  for (const auto& arg : args)
    command += " " + shell_quote(arg);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  while (!output.empty() && output.back() == '\n')
    output.pop_back();
  return output;
}

inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A new repository at `dir` (created when missing).
inline void init_repo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
}

// Stages everything and commits; returns the new commit's id.
inline ObjectId commit_all(const std::string& dir, const std::string& message = "commit") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "--allow-empty", "-m", message});
  auto id = parse_object_id(git(dir, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(id.has_value());
  return id.value_or(ObjectId{});
}

// Commits the index as it stands (gitlinks added with update-index stay in).
inline ObjectId commit_index(const std::string& dir, const std::string& message = "commit") {
  git(dir, {"commit", "-q", "--allow-empty", "-m", message});
  auto id = parse_object_id(git(dir, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(id.has_value());
  return id.value_or(ObjectId{});
}

inline ObjectId rev_parse(const std::string& dir, const std::string& rev) {
  auto id = parse_object_id(git(dir, {"rev-parse", rev}));
  EXPECT_TRUE(id.has_value()) << rev;
  return id.value_or(ObjectId{});
}

// Where git keeps object `id` of the repository in `dir` while it is loose (not packed).
inline std::string loose_object_path(const TempDir& dir, const ObjectId& id) {
  const std::string hex = to_hex(id);
  return dir / (".git/objects/" + hex.substr(0, 2) + "/" + hex.substr(2));
}

}  // namespace dovra::git::test_support
