#!/usr/bin/env bash
# Side by side on real repositories: `dovractl build` and the trigram indexer `cindex` (Debian
# package codesearch), whole processes on the same files, taking turns run by run.
#
#   dovra/tool/bench/compare_repositories.sh [REPOSITORY...]
#
# Repositories (all by default):
#   redis, git, duckdb   one commit each, cloned from /work/shared/corpora (CORPORA_SOURCE)
#   super                the three as submodules beside a copy of /usr/include (without boost/)
#                        and Python's standard library
#   git-history          git's tree at the end of 24,000 first-parent commits
#   redis-history        redis's tree at the end of 9,000 first-parent commits
# The history repositories are written by make_history.py and repacked with `git gc
# --aggressive`, so most blobs are deltas, as in a real clone. Everything is made once and kept
# in CACHE (default build/bench-repositories); reruns start at once.
#
# Each round runs, one after another: cindex, then dovractl with 8, 2 and 1 threads
# (DOVRA_NUM_THREADS). The `-M 64` runs (8 threads) come after a repository's rounds: on a
# virtual machine the run right after a memory-limited build is slowed, so no other run follows
# one before an unmeasured warm-up run of the next repository. cindex reads the files of HEAD
# (and of each submodule commit) exported with `git archive`; the file cache is warm.
#
# Reported per configuration: median and best wall time, median CPU time (user + system) and
# median peak resident memory over RUNS runs (default 5); then the ratios against cindex's
# medians, and the speed-up from 1 to 8 threads.
#
# Environment:
#   RUNS          runs per configuration (default 5)
#   DOVRACTL      the dovractl binary (default: build/release, built here)
#   BASELINE      a second dovractl binary, run in turn with DOVRACTL in every configuration
#                 (before/after figures of a change)
#   CONFIGS       which dovractl configurations, from "8 2 1 M64" (default all)
#   NO_CINDEX=1   leave cindex out (for BASELINE comparisons)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
bench=$root/dovra/tool/bench
runs=${RUNS:-5}
cache=${CACHE:-$root/build/bench-repositories}
source_dir=${CORPORA_SOURCE:-$root/../../shared/corpora}
[[ -d $source_dir ]] || source_dir=/work/shared/corpora
configs=(${CONFIGS:-8 2 1 M64})

"$root/scripts/setup" >/dev/null
if ! command -v cindex >/dev/null; then
  echo "bench: installing codesearch" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends codesearch \
    </dev/null >/dev/null 2>&1
fi
if [[ -z ${DOVRACTL:-} ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build/release" --target dovractl -j 4 >/dev/null
  DOVRACTL=$root/build/release/dovra/tool/dovractl
fi
tools=(new)
declare -A binary=([new]=$DOVRACTL)
if [[ -n ${BASELINE:-} ]]; then
  tools=(base new)
  binary[base]=$BASELINE
fi

mkdir -p "$cache"
git_quiet=(-c user.name=bench -c user.email=bench@localhost -c gc.auto=0 -c advice.detachedHead=false)

# make_clone NAME: the bundle's one commit, cloned as a user would.
make_clone() {
  local name=$1
  [[ -d $cache/$name ]] && return
  echo "bench: cloning $name" >&2
  git "${git_quiet[@]}" clone -q "$source_dir/$name.bundle" "$cache/$name.tmp"
  mv "$cache/$name.tmp" "$cache/$name"
}

# make_history NAME SOURCE COMMITS: SOURCE's tree at the end of a long first-parent history.
make_history() {
  local name=$1 source=$2 commits=$3 dir=$cache/$1.tmp
  [[ -d $cache/$name ]] && return
  make_clone "$source"
  echo "bench: writing $name ($commits commits) and repacking it" >&2
  rm -rf "$dir"
  git init -q -b main "$dir"
  python3 "$bench/make_history.py" "$cache/$source" "$commits" | git -C "$dir" fast-import --quiet
  git "${git_quiet[@]}" -C "$dir" gc -q --aggressive --prune=now
  git -C "$dir" checkout -q -f main
  mv "$dir" "$cache/$name"
}

make_super() {
  local dir=$cache/super.tmp
  [[ -d $cache/super ]] && return
  for m in git redis duckdb; do make_clone "$m"; done
  echo "bench: writing super (submodules, /usr/include, Python's library)" >&2
  rm -rf "$dir"
  git init -q -b main "$dir"
  mkdir "$dir/include" "$dir/python"
  tar -C /usr/include --exclude=./boost -cf - . | tar -x -C "$dir/include"
  local python
  python=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
  tar -C "$python" --exclude=__pycache__ --exclude=site-packages --exclude=dist-packages \
    -cf - . | tar -x -C "$dir/python"
  git -C "$dir" add -A
  for m in git redis duckdb; do
    git "${git_quiet[@]}" -C "$dir" -c protocol.file.allow=always submodule add -q \
      "$cache/$m" "$m"
  done
  git "${git_quiet[@]}" -C "$dir" commit -q -m super
  git "${git_quiet[@]}" -C "$dir" gc -q
  mv "$dir" "$cache/super"
}

# export_files NAME: HEAD's files and those of each checked-out submodule's commit, for cindex.
export_files() {
  local name=$1 repo=$cache/$1 out=$cache/$1.files
  [[ -d $out ]] && return
  rm -rf "$out.tmp"
  mkdir "$out.tmp"
  git -C "$repo" archive HEAD | tar -x -C "$out.tmp"
  if [[ -f $repo/.gitmodules ]]; then
    git -C "$repo" submodule --quiet foreach \
      'git archive --prefix="$sm_path/" HEAD | tar -x -C "'"$out.tmp"'"'
  fi
  mv "$out.tmp" "$out"
}

all=(redis git duckdb super git-history redis-history)
names=("$@")
((${#names[@]})) || names=("${all[@]}")
for name in "${names[@]}"; do
  case $name in
  redis | git | duckdb) make_clone "$name" ;;
  super) make_super ;;
  git-history) make_history git-history git 24000 ;;
  redis-history) make_history redis-history redis 9000 ;;
  *) echo "bench: unknown repository $name (one of: ${all[*]})" >&2; exit 2 ;;
  esac
  export_files "$name"
done

work=$(mktemp -d /tmp/dovra-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# measure KEY COMMAND...: runs the command once; appends "wall cpu peak_mb" to $work/KEY.
measure() {
  local key=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" ||
    { echo "bench: $key failed:" >&2; cat "$work/err" "$work/out" >&2; exit 1; }
  local wall user sys rss
  read -r wall user sys rss <"$work/time"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
    'BEGIN { printf "%.2f %.2f %.1f\n", w, u + s, r / 1024 }' >>"$work/$key"
}

run_cindex() {
  rm -f "$work/csearchindex"
  CSEARCHINDEX=$work/csearchindex measure "$1" cindex "$files"
}

# run_dovractl KEY TOOL THREADS [options...]
run_dovractl() {
  local key=$1 tool=$2 threads=$3
  shift 3
  rm -rf "$work/cache"
  mkdir "$work/cache"
  DOVRA_NUM_THREADS=$threads measure "$key" "${binary[$tool]}" build --worktree "$repo" \
    --cache-path "$work/cache" "$@"
  grep -q '"success":\[' "$work/out" || { echo "bench: $key: $(cat "$work/out")" >&2; exit 1; }
}

# stats KEY: "median_wall best_wall median_cpu median_peak"
stats() {
  sort -n -k1,1 "$work/$1" | awk '{ w[NR] = $1 } END { printf "%s %s ", w[int((NR + 1) / 2)], w[1] }'
  sort -n -k2,2 "$work/$1" | awk '{ c[NR] = $2 } END { printf "%s ", c[int((NR + 1) / 2)] }'
  sort -n -k3,3 "$work/$1" | awk '{ p[NR] = $3 } END { printf "%s\n", p[int((NR + 1) / 2)] }'
}

label() {
  case $1 in
  M64) echo "-M 64" ;;
  1) echo "1 thread" ;;
  *) echo "$1 threads" ;;
  esac
}

summary=()
for name in "${names[@]}"; do
  repo=$cache/$name
  files=$cache/$name.files
  rm -f "$work"/*.runs
  find "$files" -type f -exec cat {} + >/dev/null                       # warm the file cache
  find "$repo" -path '*/objects/pack/*' -type f -exec cat {} + >/dev/null
  [[ -n ${NO_CINDEX:-} ]] || run_cindex warmup.runs  # also lets a limited build's after-effect pass
  for ((round = 0; round < runs; round++)); do
    [[ -n ${NO_CINDEX:-} ]] || run_cindex cindex.runs
    for config in "${configs[@]}"; do
      [[ $config == M64 ]] && continue
      for tool in "${tools[@]}"; do run_dovractl "$tool-$config.runs" "$tool" "$config"; done
    done
  done
  if [[ " ${configs[*]} " == *" M64 "* ]]; then
    for ((round = 0; round < runs; round++)); do
      for tool in "${tools[@]}"; do
        run_dovractl "$tool-M64.runs" "$tool" 8 --memory-limit 64
      done
    done
  fi

  nfiles=$(find "$files" -type f | wc -l)
  mb=$(($(du -sb "$files" | cut -f1) / 1048576))
  commits=$(git -C "$repo" rev-list --first-parent --count HEAD)
  echo
  echo "== $name: $nfiles files, $mb MB, $commits first-parent commits; $(nproc) processors," \
    "median of $runs runs (load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '%-22s %9s %9s %9s %9s %12s %10s\n' "" "wall med" "wall best" "CPU-s" "peak MB" \
    "c/d wall" "d/c CPU"
  declare -A med=() cpu=()
  if [[ -z ${NO_CINDEX:-} ]]; then
    read -r cw cb cc cp < <(stats cindex.runs)
    printf '%-22s %9s %9s %9s %9s\n' cindex "$cw" "$cb" "$cc" "$cp"
  fi
  for config in "${configs[@]}"; do
    for tool in "${tools[@]}"; do
      read -r w b c p < <(stats "$tool-$config.runs")
      med[$tool-$config]=$w
      cpu[$tool-$config]=$c
      ratios=""
      if [[ -z ${NO_CINDEX:-} ]]; then
        ratios=$(awk -v cw="$cw" -v w="$w" -v cc="$cc" -v c="$c" \
          'BEGIN { printf "%11.2fx %9.2fx", cw / w, c / cc }')
      fi
      tag=$(label "$config")
      ((${#tools[@]} == 1)) || tag="$tool $tag"
      printf '%-22s %9s %9s %9s %9s %s\n' "dovractl $tag" "$w" "$b" "$c" "$p" "$ratios"
    done
  done
  for tool in "${tools[@]}"; do
    if [[ -n ${med[$tool-1]:-} && -n ${med[$tool-8]:-} ]]; then
      awk -v t="$tool" -v a="${med[$tool-1]}" -v b="${med[$tool-8]}" \
        'BEGIN { printf "speed-up 1 -> 8 threads (%s): %.2fx\n", t, a / b }'
    fi
  done
  if [[ -z ${NO_CINDEX:-} && -n ${med[new-8]:-} ]]; then
    line=$(awk -v n="$name" -v cw="$cw" -v cc="$cc" -v w8="${med[new-8]}" \
      -v c8="${cpu[new-8]}" -v w2="${med[new-2]:-0}" -v w1="${med[new-1]:-0}" \
      -v p="$(stats new-M64.runs 2>/dev/null | cut -d' ' -f4)" \
      'BEGIN { printf "%-14s %8.2fx %8.2fx %8.2fx %8s %8s", n, cw / w8, (w2 ? cw / w2 : 0),
               c8 / cc, (w1 ? sprintf("%.2fx", w1 / w8) : "-"), p }')
    summary+=("$line")
  fi
  unset med cpu
done

if ((${#summary[@]})); then
  echo
  echo "== summary (medians): cindex wall / dovractl wall at 8 and 2 threads, CPU ratio at 8,"
  echo "   speed-up 1 -> 8 threads, -M 64 peak MB"
  printf '%-14s %9s %9s %9s %8s %8s\n' repository "8 thr" "2 thr" "CPU d/c" "1->8" "M64 MB"
  printf '%s\n' "${summary[@]}"
fi
