#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz, clang with libFuzzer, ASan and UBSan),
# replays every kept input (fuzz/corpus and fuzz/regressions), then fuzzes
# each target for a bounded time. New inputs gather in build/fuzz/corpus, so
# each run goes on from the last one; failing inputs land in
# build/fuzz/artifacts.
#
#   fuzz/run.sh                       every target for 25 s, two at a time
#   fuzz/run.sh -t 900 json config    15 minutes each of the JSON and configuration readers
#   fuzz/run.sh -t 0                  build and replay only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz
seconds=25
parallel=2
usage() { echo "usage: fuzz/run.sh [-t SECONDS] [-j PARALLEL] [TARGET...]" >&2; exit 2; }
while getopts t:j: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
if (($#)); then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi

export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/root}/.ccache}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVELTO_FUZZ=ON -DVELTO_TESTS=OFF \
  -DVELTO_CURL_ROOT="${VELTO_CURL_ROOT:-}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# Every kept input once: a regression that comes back fails here.
for t in "${targets[@]}"; do
  inputs=()
  for f in fuzz/corpus/"$t"/* fuzz/regressions/"$t"/*; do [ -f "$f" ] && inputs+=("$f"); done
  ((${#inputs[@]})) || continue
  if ! out=$("$BUILD/${t}_fuzz" "${inputs[@]}" 2>&1); then
    echo "$out" | tail -n 40
    echo "fuzz: $t fails on a kept input" >&2
    exit 1
  fi
  echo "fuzz: $t replayed ${#inputs[@]} kept inputs"
done
((seconds > 0)) || exit 0

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
run_one() {
  local t=$1 work=$BUILD/corpus/$1 log=$BUILD/logs/$1.log
  mkdir -p "$work"
  local seeds=()
  for d in fuzz/corpus/"$t" fuzz/regressions/"$t"; do [ -d "$d" ] && seeds+=("$d"); done
  if "$BUILD/${t}_fuzz" "$work" "${seeds[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $t ok, $runs runs in ${seconds} s, corpus $(find "$work" -type f | wc -l) inputs"
  else
    tail -n 40 "$log"
    echo "fuzz: $t FAILED (log $log; the input is in $BUILD/artifacts)" >&2
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
