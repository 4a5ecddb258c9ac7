// The stub folder ".sbx-denybin" in the user's profile folder: programs named after "ssh" and
// "scp" that do nothing but end with status 1, put first on the command's PATH in the modes Deny
// and Proxy so that the command cannot reach other machines through them. Stubs named after
// "curl" and "wget" are removed from the folder, so that those tools are not refused.
//
// Stub files (HostForms): on Windows ssh.bat, ssh.cmd, scp.bat, scp.cmd holding the 22 bytes
// "@echo off\r\nexit /b 1\r\n"; on POSIX ssh and scp holding "#!/bin/sh\nexit 1\n", runnable by
// the owner only. The folder is the owner's only (it comes first on PATH: nobody else may plant
// programs there). A stub that exists is never rewritten, whatever it holds; the folder and its
// stubs stay between runs.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "sandbox/runner/child_environment.h"
#include "sandbox/runner/host_forms.h"

namespace sandbox::runner {

inline constexpr std::string_view kDenyBinFolderName = ".sbx-denybin";

// Makes the folder and any missing stub; returns the folder's path. Errors: "no home dir", or
// the system's error text when the folder or a stub cannot be made (stubs written before stay).
common::Result<std::string> ensure_deny_bin(const HostForms& forms);

// Puts `folder` first on the entry PATH (taken from the environment, else from the runner's own
// PATH, else empty), unless it is first already.
void prepend_to_path(ChildEnvironment& env, std::string_view folder, const HostForms& forms);

// Rewrites PATHEXT (taken from the environment, else from the runner's own, else
// ".COM;.EXE;.BAT;.CMD") with its first ".BAT" and first ".CMD" piece (in any case) in front
// and the other pieces after them in their order; empty pieces and later ".BAT" and ".CMD"
// pieces are dropped.
void prioritize_script_extensions(ChildEnvironment& env);

// The steps of the modes Deny and Proxy: the stubs, the removal of the curl and wget stubs,
// PATH, and PATHEXT where the host has it.
common::Status apply_deny_bin(ChildEnvironment& env, const HostForms& forms);

}  // namespace sandbox::runner
