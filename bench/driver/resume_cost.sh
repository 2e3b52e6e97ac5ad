#!/usr/bin/env bash
# What a resume costs: a run cut at K breaks and resumed to M, against one run to M, side
# by side in scratch folders; one BLAS thread, one program thread.
#   bench/driver/resume_cost.sh [BUILD_DIR] [steps=6] [K=5000] [M=7000]
set -euo pipefail
build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}"
steps="${2:-6}" cut="${3:-5000}" total="${4:-7000}"
latbreak="$(cd "$build" && pwd)/latbreak/latbreak"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 OMP_THREAD_LIMIT=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/cut" "$work/whole"
now() { date +%s.%N; }
t0=$(now); (cd "$work/cut" && "$latbreak" steps="$steps" threads=1 niter="$cut" >/dev/null 2>&1)
t1=$(now); (cd "$work/cut" && "$latbreak" steps="$steps" threads=1 niter="$total" resume=1 >/dev/null 2>&1)
t2=$(now); (cd "$work/whole" && "$latbreak" steps="$steps" threads=1 niter="$total" >/dev/null 2>&1)
t3=$(now)
cmp -s "$work/cut/brokenlist_sorted_seed1000_0" "$work/whole/brokenlist_sorted_seed1000_0" &&
  same="identical" || same="DIFFERENT"
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v k="$cut" -v m="$total" -v s="$steps" -v same="$same" 'BEGIN {
  printf "steps %s, one thread: cut at %d breaks %.2f s, resumed to %d %.2f s, uninterrupted to %d %.2f s\n", s, k, b - a, m, c - b, m, d - c
  printf "resume overhead (cut + resumed - uninterrupted): %.2f s; broken edges %s\n", (b - a) + (c - b) - (d - c), same }'
