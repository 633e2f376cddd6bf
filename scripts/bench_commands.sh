#!/usr/bin/env bash
# Whole-command benchmark: tvpack against gzip, file to file, durable on
# both sides (tvpack syncs its output; gzip's is synced after it), on two
# corpora:
#   (a) the 12 MB mixed corpus that tvbench measures in memory (8 MB of
#       executables and libraries, 4 MB of text), and
#   (c) the first 100,000,000 bytes of the files under /usr/include,
#       concatenated in C-locale path order.
# For each it prints the speed ratio (gzip's time / tvpack's, above 1:
# tvpack is faster) of
#   * tvpack compress on its default threads against gzip -6,
#   * the same on two CPUs (taskset, gzip pinned to them too), and
#   * tvpack expand against gzip -d,
# each from several pairs of runs taken in turn, as min / median / max, so
# that a machine shared with other work changes both sides of a pair alike.
# Then the peak memory (max RSS) of tvpack on an 8 MB and a 64 MB input.
#
#   scripts/bench_commands.sh [BUILD_DIR]      (default build/release)
#
# Builds tvbench and tvpack in BUILD_DIR first (configuring it if needed).
# Environment:
#   TV_BENCH_RUNS  rounds of runs per ratio (default 5), after one warm-up
#   TV_BENCH_TMP   where the scratch files go (default $TMPDIR or /tmp);
#                  needs about 400 MB
#   TVPACK         use this tvpack binary instead of the one in BUILD_DIR
#   TV_BENCH_BASELINE  another tvpack (an earlier build), timed in the same
#                  rounds, whose rows follow as the baseline's
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
[[ $build == /* ]] || build=$root/$build
runs=${TV_BENCH_RUNS:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "TV_BENCH_RUNS must be a positive number" >&2; exit 2; }

say() { printf '%s\n' "$*"; }
die() { printf 'bench_commands: %s\n' "$*" >&2; exit 1; }

# ---- build ------------------------------------------------------------------
# Configure every time: cheap when nothing changed, and a build directory made
# before a target existed learns about it.
if [[ -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target tvbench -j8 >/dev/null
tvbench=$build/bench/tvbench

tvpack=${TVPACK:-}
# Another tvpack, timed in the same rounds for a before-and-after table.
baseline=${TV_BENCH_BASELINE:-}
[[ -z $baseline || -x $baseline ]] || die "no tvpack at $baseline (TV_BENCH_BASELINE)"
if [[ -z $tvpack ]]; then
  cmake --build "$build" --target tvpack -j8 >/dev/null
  tvpack=$build/tools/tvpack
fi
[[ -x $tvpack ]] || die "no tvpack at $tvpack"

for tool in gzip sync taskset; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is not installed (Debian package 'time')"
(( BASH_VERSINFO[0] >= 5 )) || die "needs bash 5 (EPOCHREALTIME)"

work=$(mktemp -d "${TV_BENCH_TMP:-${TMPDIR:-/tmp}}/tvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- helpers ----------------------------------------------------------------
q() { printf '%q' "$1"; }
size_of() { stat -c %s "$1"; }
# 12345678 -> 12,345,678
group() {
  local n=$1 out=""
  while ((${#n} > 3)); do out=",${n: -3}$out"; n=${n:0:${#n}-3}; done
  printf '%s' "$n$out"
}
same_or_die() { cmp -s "$1" "$2" || die "MISMATCH: $3"; }

# The first two CPUs this shell may run on: the "two cores" of the ratios.
two_cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
[[ $two_cpus == *,* ]] || die "this shell may run on one CPU only"

# Seconds that one run of a command takes; `prepare` runs untimed first.
seconds_of() {
  local prepare=$1 cmd=$2 start end
  eval "$prepare"
  start=$EPOCHREALTIME
  eval "$cmd" || die "failed: $cmd"
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# pair NAME PREPARE_PEER PEER PREPARE_OURS OURS [PREPARE_BASE BASE]: a
# warm-up of each command, then $runs rounds that run each once, in an
# order that turns round by round; appends "NAME peer ours [base]" seconds
# per round to $work/pairs.
pair() {
  local name=$1 i k n line
  shift
  local prep=() cmd=() t=()
  while (($#)); do prep+=("$1"); cmd+=("$2"); shift 2; done
  n=${#cmd[@]}
  for ((k = 0; k < n; k++)); do seconds_of "${prep[k]}" "${cmd[k]}" >/dev/null; done
  for ((i = 0; i < runs; i++)); do
    for ((k = 0; k < n; k++)); do
      local j=$(((i + k) % n))
      t[j]=$(seconds_of "${prep[j]}" "${cmd[j]}")
    done
    line=$name
    for ((k = 0; k < n; k++)); do line+=" ${t[k]}"; done
    printf '%s\n' "$line" >>"$work/pairs"
  done
}

# "min median max" of the ratios peer / column COLUMN (3 for tvpack, 4 for
# the baseline) of NAME's rounds, and the median seconds of each side.
summary() {
  awk -v n="$1" -v c="$2" '$1 == n { r[++k] = $2 / $c; p[k] = $2; o[k] = $c }
    function median(a, m,   i, j, t) {
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= k; i++) s[i] = r[i]
      m = median(s, k)
      printf "%5.2fx %5.2fx %5.2fx   %7.3f s %7.3f s", s[1], m, s[k], median(p, k), median(o, k)
    }' "$work/pairs"
}

# ---- the corpora ------------------------------------------------------------
a=$work/a.bin c=$work/c.bin
"$tvbench" --write-corpus "$a" >/dev/null
# C-locale order of the paths, then their bytes one file after another.
(cd / && LC_ALL=C find usr/include -type f -print0 | LC_ALL=C sort -z | xargs -0 cat -- 2>/dev/null || true) |
  head -c 100000000 >"$c"
[[ $(size_of "$c") -gt 0 ]] || die "no files under /usr/include"

say ""
say "tvpack: $tvpack"
say "CPUs: $(nproc --all) in the machine, $(nproc) usable here; two CPUs: $two_cpus; $runs rounds of runs per ratio"
[[ -z $baseline ]] || say "baseline: $baseline"
say "Ratio = gzip's time / tvpack's time in one pair (above 1: tvpack is faster); outputs are synced on both sides"

tp=$(q "$tvpack")
bp=${baseline:+$(q "$baseline")}
for corpus in a c; do
  in=$work/$corpus.bin
  i=$(q "$in") tv=$(q "$in.tvp") tv2=$(q "$in.2.tvp") gz=$(q "$in.gz") tvo=$(q "$in.tvp.out") gzo=$(q "$in.gz.out")
  bv=$(q "$in.base.tvp") bvo=$(q "$in.base.out")
  pin="taskset -c $two_cpus"
  pair "$corpus.compress" "rm -f $gz" "gzip -6 -c $i > $gz && sync $gz" "rm -f $tv" "$tp compress $i $tv" \
    ${bp:+"rm -f $bv" "$bp compress $i $bv"}
  pair "$corpus.compress2" "rm -f $gz" "$pin gzip -6 -c $i > $gz && sync $gz" "rm -f $tv2" "$pin $tp compress $i $tv2" \
    ${bp:+"rm -f $bv" "$pin $bp compress $i $bv"}
  same_or_die "$in.tvp" "$in.2.tvp" "tvpack compress on two CPUs wrote another stream"
  [[ -z $bp ]] || same_or_die "$in.tvp" "$in.base.tvp" "the baseline tvpack wrote another stream"
  pair "$corpus.expand" "rm -f $gzo" "gzip -d -c $gz > $gzo && sync $gzo" "rm -f $tvo" "$tp expand $tv $tvo" \
    ${bp:+"rm -f $bvo" "$bp expand $tv $bvo"}
  same_or_die "$in" "$in.tvp.out" "tvpack compress + expand did not give back the original bytes"
  same_or_die "$in" "$in.gz.out" "gzip -6 + gzip -d did not give back the original bytes"
done

say ""
printf '%-44s %-40s %s\n' "" "(a) $(group "$(size_of "$a")") bytes" "(c) $(group "$(size_of "$c")") bytes"
printf '%-44s %-40s %s\n' "" "   min  median    max    gzip    tvpack" "   min  median    max    gzip    tvpack"
row() { printf '%-44s %-40s %s\n' "$1" "$(summary "a.$2" "$3")" "$(summary "c.$2" "$3")"; }
for col in 3 ${bp:+4}; do
  ((col == 3)) || say "the baseline, $baseline:"
  row "compress, default threads / gzip -6" compress "$col"
  row "compress on CPUs $two_cpus / gzip -6 there" compress2 "$col"
  row "expand / gzip -d" expand "$col"
done
say ""
printf '%-46s %14s %14s\n' "packed sizes" "(a)" "(c)"
printf '%-46s %14s %14s\n' "  tvpack" "$(group "$(size_of "$a.tvp")")" "$(group "$(size_of "$c.tvp")")"
printf '%-46s %14s %14s\n' "  gzip -6" "$(group "$(size_of "$a.gz")")" "$(group "$(size_of "$c.gz")")"

# ---- peak memory ------------------------------------------------------------
# Prints the peak resident set, in KiB, of one run of the given command.
peak_kib() {
  /usr/bin/time -f %M -o "$work/rss" "$@" || die "failed: $*"
  tail -n 1 "$work/rss"
}
small=$work/mem8.bin big=$work/mem64.bin
# Corpus (c) again and again, as long as needed: memory does not depend on
# what the bytes are.
{ for ((k = 0; k * $(size_of "$c") < 64000000; k++)); do cat "$c"; done 2>/dev/null || true; } |
  head -c 64000000 >"$big"
[[ $(size_of "$big") -eq 64000000 ]] || die "could not write the 64 MB input"
head -c 8000000 "$big" >"$small"
say ""
say "Peak memory (max RSS, KiB):"
printf '  %-30s %12s %12s\n' "command" "8 MB input" "64 MB input"
mem_row() {  # name, then the command's words, @IN@ standing for the input
  local name=$1 s b
  shift
  s=$(peak_kib "${@//@IN@/$small}")
  b=$(peak_kib "${@//@IN@/$big}")
  printf '  %-30s %12s %12s\n' "$name" "$(group "$s")" "$(group "$b")"
}
for who in "$tvpack" ${baseline:+"$baseline"}; do
  [[ $who == "$tvpack" ]] && label=tvpack || label=baseline
  mem_row "$label compress" "$who" compress @IN@ @IN@.tvp
  mem_row "$label compress, two CPUs" taskset -c "$two_cpus" "$who" compress @IN@ @IN@.2.tvp
  mem_row "$label expand" "$who" expand @IN@.tvp @IN@.out
  same_or_die "$small" "$small.out" "$label on the 8 MB input"
  same_or_die "$big" "$big.out" "$label on the 64 MB input"
done
say "  (the threads' tables are of a fixed size and filled from 4 MiB of input on, so the peak"
say "   does not grow with the file's size beyond that)"
