#!/usr/bin/env bash
# How much of this machine's parallel throughput the 8-thread build uses.
#
#   dovra/tool/bench/scaling_ceiling.sh [REPOSITORY...]
#
# A speed-up from 1 to 8 threads is bounded by the machine, not only by the program: eight busy
# cores of a virtual machine may share caches, memory bandwidth and turbo head-room (or be
# hyper-threads of four). This script measures that bound for the build's own work: it times one
# single-threaded build alone, then eight single-threaded builds of the same repository started
# together (no shared state between them, so their slow-down is the machine's), then one build
# with 8 threads; cindex (single-threaded) the same way, one alone and eight at once. Rounds
# alternate; medians over RUNS rounds (default 5).
#
#   ceiling   = 8 x (one build alone) / (eight builds at once): the best 1 -> 8 speed-up this
#               machine allows for this work
#   speed-up  = (one 1-thread build) / (one 8-thread build)
#
# Takes the repositories that compare_repositories.sh made in CACHE (default
# build/bench-repositories; run that script first). DOVRACTL as there (default: build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runs=${RUNS:-5}
cache=${CACHE:-$root/build/bench-repositories}
dovractl=${DOVRACTL:-$root/build/release/dovra/tool/dovractl}
[[ -x $dovractl ]] || { echo "bench: no dovractl at $dovractl (set DOVRACTL)" >&2; exit 2; }
command -v cindex >/dev/null || { echo "bench: cindex missing (compare_repositories.sh installs it)" >&2; exit 2; }

names=("$@")
((${#names[@]})) || names=(redis git duckdb super git-history redis-history)
work=$(mktemp -d /tmp/dovra-ceiling.XXXXXX)
trap 'rm -rf "$work"' EXIT

# elapsed COMMAND...: runs it, prints its wall time in seconds.
elapsed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
}

# build SLOT THREADS: one dovractl build of $repo into its own cache folder.
build() {
  rm -rf "$work/cache$1"
  mkdir "$work/cache$1"
  DOVRA_NUM_THREADS=$2 "$dovractl" build --worktree "$repo" --cache-path "$work/cache$1" \
    >"$work/out$1" 2>&1
  grep -q '"success":\[' "$work/out$1" || { echo "bench: build failed: $(cat "$work/out$1")" >&2; exit 1; }
}

index() {
  rm -f "$work/csearchindex$1"
  CSEARCHINDEX=$work/csearchindex$1 cindex "$files" >/dev/null 2>&1
}

# together COMMAND: eight copies at once, slots 0-7.
together() {
  local pids=() slot
  for slot in 0 1 2 3 4 5 6 7; do
    "$@" "$slot" &
    pids+=($!)
  done
  for slot in "${pids[@]}"; do wait "$slot"; done
}
build1() { build "$1" 1; }

median() { sort -n "$work/$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== $(nproc) processors, median of $runs rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-14s %9s %9s %9s %9s %9s %9s %9s %9s\n' repository "d 1 thr" "d 8x1" "d 8 thr" \
  "ceiling" "speed-up" "c 1" "c 8x1" "c ceil"
for name in "${names[@]}"; do
  repo=$cache/$name
  files=$cache/$name.files
  [[ -d $repo && -d $files ]] || { echo "bench: $name missing in $cache" >&2; exit 2; }
  rm -f "$work"/*.t
  build 0 8 # warm-up
  for ((round = 0; round < runs; round++)); do
    elapsed build 0 1 >>"$work/one.t"
    elapsed together build1 >>"$work/eight.t"
    elapsed build 0 8 >>"$work/threads.t"
    elapsed index 0 >>"$work/cone.t"
    elapsed together index >>"$work/ceight.t"
  done
  one=$(median one.t) eight=$(median eight.t) threads=$(median threads.t)
  cone=$(median cone.t) ceight=$(median ceight.t)
  awk -v n="$name" -v a="$one" -v b="$eight" -v c="$threads" -v d="$cone" -v e="$ceight" \
    'BEGIN { printf "%-14s %9.2f %9.2f %9.2f %8.2fx %8.2fx %9.2f %9.2f %8.2fx\n",
             n, a, b, c, 8 * a / b, a / c, d, e, 8 * d / e }'
done
echo "ceiling: 8 x (d 1 thr) / (d 8x1); speed-up: (d 1 thr) / (d 8 thr);" \
  "c ceil: the same bound for cindex, 8 x (c 1) / (c 8x1)"
