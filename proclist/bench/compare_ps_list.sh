#!/usr/bin/env bash
# Side by side: the zember_proclist add-on against the npm packages ps-list and pidtree (pinned
# dev dependencies) and a plain C++ walk of /proc/*/stat, on a scan of the whole machine and of
# a tree of 2000 processes; medians and ratios (see compare.mjs). Environment: ROUNDS (default
# 15), TREE (default 2000).
#
#   proclist/bench/compare_ps_list.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

"$root/scripts/setup"
if ! command -v ps >/dev/null; then  # ps-list and pidtree run ps
  echo "bench: installing procps"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends procps \
    </dev/null >/dev/null
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" --target zember_proclist proclist_plain_proc_walk \
  -j "$(nproc)" >/dev/null
cd "$root"
# At a higher priority (where allowed) so that other work on a shared machine delays the
# contenders less; all of them, the plain walk included, run at that priority.
nice -n -10 node proclist/bench/compare.mjs \
  "$root/build/release/proclist/addon/zember_proclist.node" \
  "$root/build/release/proclist/bench/proclist_plain_proc_walk"
