#!/usr/bin/env bash
# Side by side: `dovractl build` and the trigram indexer `cindex` (Debian package codesearch) on
# the same files. Reports wall time, CPU time (user + system), peak resident memory and index
# size for cindex, for dovractl with its default memory limit, and for dovractl with
# --memory-limit 64. Each figure is the best of RUNS runs (default 3) on a warm file cache.
# cindex and the unbounded build take turns, run by run, so that a slow spell of a shared machine
# falls on both.
#
#   dovra/tool/bench/compare_cindex.sh [WORKTREE]
#
# WORKTREE is a git worktree whose HEAD is indexed; without it a scratch repository is made
# from /usr/include (C and C++ headers, about 130 MB) and packed, as a cloned repository is
# (set LOOSE=1 to keep its objects loose, one file each, as `git add` leaves them). cindex reads the files of HEAD exported
# with `git archive` (submodules are not part of that export). Environment: RUNS, and
# DOVRA_NUM_THREADS for dovractl's thread count.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runs=${RUNS:-3}

"$root/scripts/setup"
if ! command -v cindex >/dev/null; then
  echo "bench: installing codesearch"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends codesearch \
    </dev/null >/dev/null
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" --target dovractl -j "$(nproc)" >/dev/null
tool=$root/build/release/dovra/tool/dovractl

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if (($#)); then
  repo=$(cd "$1" && pwd)
else
  # A repository whose worktree is /usr/include, without copying it.
  repo=$work/corpus
  mkdir "$repo"
  git -C "$repo" init -q
  git -C "$repo" --work-tree=/usr/include add -A
  git -C "$repo" -c user.name=bench -c user.email=bench@localhost -c gc.auto=0 \
    --work-tree=/usr/include \
    commit -q -m corpus
  [[ ${LOOSE:-0} == 1 ]] || git -C "$repo" gc --quiet
fi
mkdir "$work/files"
git -C "$repo" archive HEAD | tar -x -C "$work/files"
files=$(find "$work/files" -type f | wc -l)
bytes=$(du -sb "$work/files" | cut -f1)
find "$work/files" -type f -exec cat {} + >/dev/null  # warm the file cache

# run_once NAME SIZE_PATH COMMAND...: runs the command once and keeps the run when it is NAME's
# fastest so far. SIZE_PATH is evaluated after the run (it may name a fresh directory per run).
declare -A best_wall=() best_line=()
run_once() {
  local name=$1 size_path=$2
  shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" ||
    { echo "bench: $name failed:"; cat "$work/err" "$work/out"; exit 1; }
  local wall user sys rss_kb path size
  read -r wall user sys rss_kb <"$work/time"
  path=$(eval echo "$size_path")
  size=$(du -sb "$path" | cut -f1)
  if [[ -z ${best_wall[$name]:-} ]] ||
    awk -v a="$wall" -v b="${best_wall[$name]}" 'BEGIN{exit !(a<b)}'; then
    best_wall[$name]=$wall
    best_line[$name]=$(awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kb" \
      -v z="$size" 'BEGIN{printf "%-28s %8.2f %8.2f %9.0f %9.1f", n, w, u + s, r / 1024, z / 1048576}')
  fi
}

export CSEARCHINDEX=$work/csearchindex
run_dovractl() {  # run_dovractl CACHE_PREFIX [options...]
  local cache=$work/$1-$RUN
  shift
  mkdir -p "$cache"
  "$tool" build --worktree "$repo" --cache-path "$cache" "$@"
}
export -f run_dovractl
export tool repo work
commit=$(git -C "$repo" rev-parse HEAD)
# cindex and the unbounded build take turns. On a virtual machine the run after a
# memory-limited build is slowed for a while (its new memory comes slowly), so those runs come
# last, one after another.
for ((round = 0; round < runs; round++)); do
  export RUN=$round
  run_once "cindex" '$CSEARCHINDEX' bash -c 'rm -f "$CSEARCHINDEX"; cindex "$0"' "$work/files"
  run_once "dovractl build" "\$work/default-\$RUN/$commit" bash -c 'run_dovractl default'
done
for ((round = 0; round < runs; round++)); do
  export RUN=$round
  run_once "dovractl build -M 64" "\$work/limit64-\$RUN/$commit" \
    bash -c 'run_dovractl limit64 --memory-limit 64'
done
results=()
for name in "cindex" "dovractl build" "dovractl build -M 64"; do
  results+=("${best_line[$name]}")
done

echo
objects=$(git -C "$repo" count-objects -v | awk '$1 == "count:" {l = $2} $1 == "in-pack:" {p = $2} END {print l " loose, " p " packed"}')
echo "corpus: $files files, $((bytes / 1048576)) MB (HEAD $commit of $repo; objects $objects)"
echo "machine: $(nproc) logical processors; best of $runs runs"
echo
printf '%-28s %8s %8s %9s %9s\n' "" "wall s" "CPU s" "peak MB" "index MB"
printf '%s\n' "${results[@]}"
