#!/usr/bin/env bash
# The whole chain in a scratch folder: latbreak on two ranks writes IV files, ivcat joins
# them, ivtally reads the catalogue and writes "strength".
# Arguments: the MPI launcher script, latbreak, ivcat, ivtally.
set -euo pipefail
mpirun=$1 latbreak=$2 ivcat=$3 ivtally=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/ivtally-chain-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "chain: $*" >&2; exit 1; }

OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 "$mpirun" -np 2 "$latbreak" niter=5 networks=3 >latbreak.out 2>&1 ||
    fail "latbreak failed: $(tail -5 latbreak.out)"
ivs=$(ls iv_seed* | sort -V | tr '\n' ' ')
[ "$ivs" = "iv_seed1000_0 iv_seed1000_1 iv_seed1000_2 iv_seed1001_0 iv_seed1001_1 iv_seed1001_2 " ] ||
    fail "unexpected IV files: $ivs"

# niter=5 leaves every curve unfinished: by default none is joined, and ivcat says why.
if "$ivcat" -o finished.txt 2>finished.err; then fail "ivcat joined unfinished curves: $(cat finished.err)"; fi
grep -q "no curve to join (6 IV files found); left out 6: 6 " finished.err || fail "ivcat said: $(cat finished.err)"
[ ! -e finished.txt ] || fail "ivcat wrote a catalogue of no curve"

"$ivcat" --all 2>ivcat.err || fail "ivcat failed: $(cat ivcat.err)"
[ "$(cat ivcat.err)" = "ivcat: joined 6 curves from 6 IV files into ivcat.txt" ] || fail "ivcat said: $(cat ivcat.err)"
# The catalogue is every IV file in order, each under its own curve-start line.
expected=$(for f in $ivs; do echo "# $f"; cat "$f"; done)
[ "$expected" = "$(cat ivcat.txt)" ] || fail "catalogue differs from the IV files joined in order"

[ "$("$ivtally" 2>ivtally.err)" = "Nx=512" ] || fail "ivtally did not echo Nx=512"
[ ! -s ivtally.err ] || fail "ivtally wrote on standard error: $(cat ivtally.err)"
# Two lines "mean deviation", all four finite, the means positive (every curve carries current).
awk 'NF != 2 || $1 !~ /^[0-9.e+-]+$/ || $2 !~ /^[0-9.e+-]+$/ || $1 <= 0 { bad = 1 } END { exit bad || NR != 2 }' strength ||
    fail "strength file: $(cat strength)"
echo "chain: ok: $(tr '\n' ' ' <strength)"
