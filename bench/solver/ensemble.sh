#!/usr/bin/env bash
# An ensemble of one-thread ranks through the launcher, as the study runner starts them
# (scripts/mpirun with its default binding, plus any flags in $ENSEMBLE_MPI_FLAGS): for
# each rank count R, every rank's setup before its first break (a run to niter=1) and its
# time per break (a run to niter=K, less the first), and the fuses per second of the node.
# Beside them, R processes on the same CPUs each reading a private array as large as what
# a break reads once (BM_PrivateRead): how far the shared cache and memory alone slow the
# slowest of R against the first rank count (best run with 1 first).
#   bench/solver/ensemble.sh [BUILD_DIR] [steps=5] [ranks="1 4 10 14"] [K=1000]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
steps="${2:-5}" ranks="${3:-1 4 10 14}" breaks="${4:-1000}"
latbreak="$(cd "$build" && pwd)/latbreak/latbreak"
bench="$(cd "$build" && pwd)/bench/solver/solver_bench"
export OPENBLAS_NUM_THREADS=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
[ -x "$py" ] || py=python3
run() {  # folder ranks niter
  mkdir -p "$1"
  (cd "$1" && "$root/scripts/mpirun" -np "$2" ${ENSEMBLE_MPI_FLAGS:-} "$latbreak" steps="$steps" threads=1 \
    networks=1 niter="$3" >/dev/null 2>&1) || true
}
private_reads() {  # folder ranks: one private read a rank, each to its own file
  mkdir -p "$1"
  (cd "$1" && "$root/scripts/mpirun" -np "$2" ${ENSEMBLE_MPI_FLAGS:-} /bin/sh -c \
    'exec "$0" --benchmark_filter="^BM_PrivateRead/$1/" --benchmark_format=json --benchmark_out="read_$$.json" >/dev/null 2>&1' \
    "$bench" "$steps") || true
}
echo "steps $steps, one-thread ranks, $breaks breaks each; load $(cut -d' ' -f1-3 /proc/loadavg)"
first=""
for r in $ranks; do
  run "$work/$r/setup" "$r" 1
  run "$work/$r/run" "$r" "$breaks"
  private_reads "$work/$r/read" "$r"
  first="${first:-$work/$r}"
  "$py" - "$work/$r" "$r" "$breaks" "$first" <<'PY'
import glob, json, os, sys
folder, ranks, breaks, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def walls(sub):
    out = {}
    for f in glob.glob(os.path.join(folder, sub, "run_seed*.json")):
        rec = json.load(open(f))
        net = rec["networks"][0]
        out[rec["rank"]] = (net["wall_seconds"], net["broken"])
    return out
setup, run = walls("setup"), walls("run")
common = sorted(set(setup) & set(run))
if len(common) < ranks:
    print("%2d ranks: only %d of the ranks left a run record" % (ranks, len(common)))
    sys.exit(0)
per_break = [(run[k][0] - setup[k][0]) / max(1, run[k][1] - 1) for k in common]
if min(per_break) <= 0:
    print("%2d ranks: setups varied more than the breaks took; run with more breaks" % ranks)
    sys.exit(0)
node_rate = sum(1.0 / t for t in per_break)
s = [setup[k][0] for k in common]
print("%2d ranks: setup %.2f s mean, %.2f s max; %.3f ms per break mean (%.3f to %.3f); "
      "node %.0f fuses/s" % (ranks, sum(s) / len(s), max(s), 1e3 * sum(per_break) / len(per_break),
                             1e3 * min(per_break), 1e3 * max(per_break), node_rate))
with open(os.path.join(folder, "per_break.json"), "w") as f:
    json.dump(per_break, f)
reads, mb = [], 0.0
for f in glob.glob(os.path.join(folder, "read", "read_*.json")):
    for b in json.load(open(f)).get("benchmarks", []):
        if "error_occurred" not in b:
            reads.append(b["real_time"])
            mb = b["MB"]
if len(reads) < ranks:
    print("          only %d of %d private reads ran" % (len(reads), ranks))
    sys.exit(0)
line = "          %d private reads of %.1f MB at once: %.3f ms a pass mean (%.3f to %.3f)" % (
    ranks, mb, sum(reads) / len(reads), min(reads), max(reads))
with open(os.path.join(folder, "reads.json"), "w") as f:
    json.dump(reads, f)
if folder != first and all(os.path.exists(os.path.join(first, n)) for n in ("per_break.json", "reads.json")):
    base_break = json.load(open(os.path.join(first, "per_break.json")))
    base_read = json.load(open(os.path.join(first, "reads.json")))
    line += "; slowest against the first row's fastest: breaks %.2fx, reads %.2fx" % (
        max(per_break) / min(base_break), max(reads) / min(base_read))
print(line)
PY
done
