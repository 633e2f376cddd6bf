#!/usr/bin/env bash
# Valgrind memcheck over the shipped programs of a release build: a full
# upgrade by tvpatch in a scratch game directory, one refused upgrade, and
# tvpack compress and expand of a 20 MB file plus one refused expand. Any
# memory error or definite/indirect leak fails the run.
#
#   scripts/valgrind.sh BUILD_DIR     e.g. build/ci or build/release
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
tvpatch=$build/driver/tvpatch
tvpack=$build/tools/tvpack
fixture=$build/tests/faults/tvfixture
for p in "$tvpatch" "$tvpack" "$fixture"; do
  [ -x "$p" ] || { echo "missing $p: build $1 first (with tests)" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvvalgrind-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
memcheck=(valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect)
# For runs whose own exit code is 1: a distinct code tells valgrind's verdict apart.
memcheck_refusal=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect)
failed=0
fail() { echo "FAIL $*"; failed=1; }

echo "== tvpatch: full upgrade"
game=$scratch/game
mkdir "$game"
"$fixture" game "$game" "$scratch/new.exe"
if (cd "$game" && "${memcheck[@]}" "$tvpatch" </dev/null >"$scratch/upgrade.out"); then
  cmp -s "$game/tarvin.exe" "$scratch/new.exe" || fail "tvpatch: target is not the new version"
  [ "$(ls -A "$game" | tr '\n' ' ')" = "tarvin.exe tvpatch.exe " ] || fail "tvpatch: stray files: $(ls -A "$game")"
else
  fail "tvpatch: exit $? (memcheck error or failed upgrade)"
fi

echo "== tvpatch: upgrade refused for a truncated payload"
bad=$scratch/bad
mkdir "$bad"
"$fixture" game "$bad" "$scratch/new.exe"
cp "$bad/tarvin.exe" "$scratch/old.exe"
truncate -s -1000 "$bad/tvpatch.exe"
status=0
(cd "$bad" && "${memcheck_refusal[@]}" "$tvpatch" </dev/null >"$scratch/refused.out") || status=$?
[ "$status" = 1 ] || fail "tvpatch refusal: exit $status, want 1 (99: memcheck error)"
cmp -s "$bad/tarvin.exe" "$scratch/old.exe" || fail "tvpatch refusal: target changed"

echo "== tvpack: compress and expand 20 MB"
"$fixture" data 20971520 "$scratch/big.bin"
"${memcheck[@]}" "$tvpack" compress "$scratch/big.bin" "$scratch/big.tvp" || fail "tvpack compress: exit $?"
"${memcheck[@]}" "$tvpack" expand "$scratch/big.tvp" "$scratch/big.out" || fail "tvpack expand: exit $?"
cmp -s "$scratch/big.bin" "$scratch/big.out" || fail "tvpack: expand did not give the input back"

echo "== tvpack: expand refused for a truncated stream"
head -c 1000000 "$scratch/big.tvp" >"$scratch/cut.tvp"
status=0
"${memcheck_refusal[@]}" "$tvpack" expand "$scratch/cut.tvp" "$scratch/cut.out" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "tvpack refusal: exit $status, want 1 (99: memcheck error)"
[ ! -e "$scratch/cut.out" ] || fail "tvpack refusal: wrote an output"

if ((failed)); then
  echo "valgrind: FAILED"
  exit 1
fi
echo "valgrind: all clean"
