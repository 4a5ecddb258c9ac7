/*
 * Prepares a folder of stub programs and makes the command find it first. apply_deny_bin drives
 * the work: ensure_deny_bin creates the folder and its missing stubs, leftover stubs of the second
 * tool list are deleted, and then PATH and, where the host uses it, PATHEXT are rewritten in the
 * map. The file steps come first, so an error there returns before the environment has been
 * touched.
 */
#include "sandbox/runner/deny_bin.h"

#include <vector>

#include "common/ascii.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/user_folders.h"

namespace sandbox::runner {
namespace {

constexpr std::string_view kStubbedTools[] = {"ssh", "scp"};
constexpr std::string_view kUnstubbedTools[] = {"curl", "wget"};
constexpr std::string_view kDefaultScriptExtensions = ".COM;.EXE;.BAT;.CMD";

// The stub file names of `tools` in the host's forms, in order.
template <size_t N>
std::vector<std::string> stub_names(const std::string_view (&tools)[N], const HostForms& forms) {
  // One name per tool and suffix, tool by tool: two tools with two suffixes give four names.
  std::vector<std::string> names;
  for (std::string_view tool : tools) {
    for (size_t i = 0; i < forms.stub_suffix_count; ++i)
      names.push_back(std::string(tool) + std::string(forms.stub_suffixes[i]));
  }
  return names;
}

// Keeps just the system's text for the error number, so the message carries nothing else from the
// platform layer.
common::Error system_error(const common::Error& error) {
  return common::Error(platform::os_error_text(error.os_error()));
}

common::Status write_stub(const std::string& path, const HostForms& forms) {
  auto file = platform::File::create_private(path, forms.stubs_executable);
  if (!file)
    return common::fail(system_error(file.error()));
  if (auto written = file->write_all(forms.stub_content); !written)
    return common::fail(system_error(written.error()));
  // Closing is checked too, because a write error may surface only then.
  if (auto closed = file->close(); !closed)
    return common::fail(system_error(closed.error()));
  return {};
}

// The entry `name`, else the runner's own variable, else `fallback`.
std::string current_value(const ChildEnvironment& env, const char* name,
                          std::string_view fallback) {
  // An entry that is present but empty still wins; the runner's own variable is asked just when
  // the name is missing from the map.
  if (auto it = env.find(name); it != env.end())
    return it->second;
  if (auto own = platform::environment_variable(name))
    return *own;
  return std::string(fallback);
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Maps 'a' (97) to 'A' (65); other bytes, including those of UTF-8 sequences, pass unchanged
    // whatever the locale.
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  }
  return upper;
}

}  // namespace

common::Result<std::string> ensure_deny_bin(const HostForms& forms) {
  const std::optional<std::string> profile = platform::profile_folder();
  if (!profile)
    return common::fail("no home dir");
  const std::string folder = platform::join_path(*profile, kDenyBinFolderName);
  if (auto created = platform::create_private_directories(folder); !created)
    return common::fail(system_error(created.error()));
  for (const std::string& name : stub_names(kStubbedTools, forms)) {
    const std::string path = platform::join_path(folder, name);
    // Existence is enough to skip a stub, so repeated runs leave the files as they are.
    if (platform::exists(path))
      continue;
    if (auto written = write_stub(path, forms); !written)
      return std::unexpected(written.error());
  }
  return folder;
}

void prepend_to_path(ChildEnvironment& env, std::string_view folder, const HostForms& forms) {
  const std::string current = current_value(env, "PATH", "");
  // Without a separator find gives npos, and the whole value is taken as the first folder.
  const std::string_view first =
      std::string_view(current).substr(0, current.find(forms.path_list_separator));
  // Just the first position counts: a folder found later in PATH is still put in front, and its
  // later mention stays.
  const bool already_first =
      forms.path_ignores_case ? common::ascii_iequals(first, folder) : first == folder;
  if (already_first)
    return;
  std::string value(folder);
  // An empty PATH gets no separator, since a trailing one would add an empty element, which POSIX
  // shells read as the current directory.
  if (!current.empty()) {
    value += forms.path_list_separator;
    value += current;
  }
  env.insert_or_assign("PATH", std::move(value));
}

void prioritize_script_extensions(ChildEnvironment& env) {
  const std::string current = current_value(env, "PATHEXT", kDefaultScriptExtensions);
  // These views, and those in rest, point into current, which is a copy and must outlive them; the
  // new value is joined before the map entry is replaced.
  std::optional<std::string_view> bat;
  std::optional<std::string_view> cmd;
  std::vector<std::string_view> rest;
  std::string_view list = current;
  for (;;) {
    const size_t separator = list.find(';');
    const std::string_view piece = list.substr(0, separator);
    if (!piece.empty()) {
      const std::string upper = ascii_upper(piece);
      if (upper == ".BAT") {
        // The first spelling is kept as written: ".COM;.bat;.EXE;.BAT;.CMD" becomes
        // ".bat;.CMD;.COM;.EXE".
        if (!bat)
          bat = piece;
      } else if (upper == ".CMD") {
        if (!cmd)
          cmd = piece;
      } else {
        rest.push_back(piece);
      }
    }
    // Tested after the piece is handled, so the last one, which has no separator behind it, is not
    // lost.
    if (separator == std::string_view::npos)
      break;
    list.remove_prefix(separator + 1);
  }
  std::vector<std::string_view> ordered;
  if (bat)
    ordered.push_back(*bat);
  if (cmd)
    ordered.push_back(*cmd);
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  std::string value;
  for (std::string_view piece : ordered) {
    if (!value.empty())
      value += ';';
    value += piece;
  }
  env.insert_or_assign("PATHEXT", std::move(value));
}

common::Status apply_deny_bin(ChildEnvironment& env, const HostForms& forms) {
  auto folder = ensure_deny_bin(forms);
  if (!folder)
    return std::unexpected(folder.error());
  // Uses the same suffixes as the creation step, so the names match the form in which stubs are
  // written on this host.
  for (const std::string& name : stub_names(kUnstubbedTools, forms)) {
    const std::string path = platform::join_path(*folder, name);
    if (platform::exists(path))
      platform::remove_file_quietly(path);
  }
  prepend_to_path(env, *folder, forms);
  if (forms.has_script_extensions)
    prioritize_script_extensions(env);
  return {};
}

}  // namespace sandbox::runner
