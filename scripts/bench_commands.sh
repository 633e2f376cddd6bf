#!/usr/bin/env bash
# Whole-command benchmark: tvpack against gzip, file to file, on the same
# corpus that tvbench measures in memory, and the peak memory of tvpack on a
# 1 MB and a 100 MB input. tvpack compress runs on its default threads and,
# for comparison, with -j 1 (the serial engine); pigz -6, on all cores, is
# timed for the record when installed.
#
#   scripts/bench_commands.sh [BUILD_DIR]      (default build/release)
#
# Builds tvbench and tvpack in BUILD_DIR first (configuring it if needed).
# Times with hyperfine when installed, else with the shell's clock; memory
# with GNU time (/usr/bin/time). Environment:
#   TV_BENCH_RUNS  timed runs per command, the best counts (default 5)
#   TV_BENCH_TMP   where the scratch files go (default $TMPDIR or /tmp);
#                  needs about 250 MB
#   TVPACK         use this tvpack binary instead of the one in BUILD_DIR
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
cmake --build "$build" --target tvbench -j"$(nproc)" >/dev/null
tvbench=$build/bench/tvbench

tvpack=${TVPACK:-}
if [[ -z $tvpack ]]; then
  targets=$(cmake --build "$build" --target help 2>/dev/null || true)
  if grep -qw tvpack <<<"$targets"; then
    cmake --build "$build" --target tvpack -j"$(nproc)" >/dev/null
    tvpack=$build/tools/tvpack
    [[ -x $tvpack ]] || tvpack=$(find "$build" -type f -name tvpack -perm -u+x -print -quit)
    [[ -n $tvpack && -x $tvpack ]] || die "tvpack was built but its binary is not under $build"
  else
    say "NOTE: this build has no tvpack target yet; only gzip is measured."
  fi
fi

command -v gzip >/dev/null || die "gzip is not installed"
have_pigz=0
command -v pigz >/dev/null && have_pigz=1
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1
have_time=0
[[ -x /usr/bin/time ]] && have_time=1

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

# Times each "name|prepare|command" triple; appends "name best mean stddev"
# lines (seconds) to $work/times. Every command runs $runs times after one
# warm-up; `prepare` runs untimed before each run.
time_commands() {
  local triple name prepare cmd
  if ((have_hyperfine)); then
    for triple in "$@"; do
      IFS='|' read -r name prepare cmd <<<"$triple"
      hyperfine --style none --warmup 1 --runs "$runs" --prepare "$prepare" \
        --export-csv "$work/hf.csv" -n "$name" "$cmd" >/dev/null 2>"$work/hf.err" ||
        { cat "$work/hf.err" >&2; die "failed: $cmd"; }
      # command,mean,stddev,median,user,system,min,max
      awk -F, -v n="$name" 'NR == 2 { print n, $7, $2, $3 }' "$work/hf.csv" >>"$work/times"
    done
  else
    local i start end best sum sumsq t us
    for triple in "$@"; do
      IFS='|' read -r name prepare cmd <<<"$triple"
      eval "$prepare"; eval "$cmd"   # warm-up
      best="" sum=0 sumsq=0
      for ((i = 0; i < runs; i++)); do
        eval "$prepare"
        start=$(date +%s%N); eval "$cmd"; end=$(date +%s%N)
        t=$((end - start))
        [[ -z $best || $t -lt $best ]] && best=$t
        us=$((t / 1000)); sum=$((sum + t)); sumsq=$((sumsq + us * us))
      done
      awk -v n="$name" -v b="$best" -v s="$sum" -v ss="$sumsq" -v r="$runs" 'BEGIN {
        m = s / r / 1e9; v = ss / r / 1e12 - m * m; if (v < 0) v = 0
        printf "%s %.9f %.9f %.9f\n", n, b / 1e9, m, sqrt(v) }' >>"$work/times"
    done
  fi
}

best_of() { awk -v n="$1" '$1 == n { print $2 }' "$work/times"; }

print_times() {
  local bytes=$1 name
  shift
  printf '  %-18s %10s %18s %10s\n' "command" "best s" "mean s +- sd" "MB/s"
  for name in "$@"; do
    awk -v n="$name" -v bytes="$bytes" '$1 == n {
      label = n; gsub("_", " ", label)
      printf "  %-18s %10.4f %9.4f +- %6.4f %10.2f\n", label, $2, $3, $4, bytes / $2 / 1e6 }' "$work/times"
  done
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

same_or_die() { cmp -s "$1" "$2" || die "MISMATCH: $3 did not give back the original bytes"; }

# ---- the corpus -------------------------------------------------------------
corpus=$work/corpus.bin
"$tvbench" --write-corpus "$corpus"
bytes=$(size_of "$corpus")
say ""
say "Timing: best of $runs runs each after one warm-up, with $( ((have_hyperfine)) && echo hyperfine || echo "the shell's clock")"
say "MB/s = 1,000,000 plain bytes per second, both directions; output goes to a file"
say "Cores (nproc): $(nproc)"

c=$(q "$corpus")
tvp=$(q "$work/c.tvp") gz=$(q "$work/c.gz") tvout=$(q "$work/c.tvp.out") gzout=$(q "$work/c.gz.out")
tvp1=$(q "$work/c1.tvp") pz=$(q "$work/c.pz")
g6="gzip -6 -c $c > $gz"
gd="gzip -d -c $gz > $gzout"
pigz_row=()
((have_pigz)) && pigz_row=("pigz_-6|rm -f $pz|pigz -6 -c $c > $pz")
if [[ -n $tvpack ]]; then
  tp=$(q "$tvpack")
  time_commands "tvpack_compress|rm -f $tvp|$tp compress $c $tvp" "gzip_-6|rm -f $gz|$g6" \
    "tvpack_-j_1|rm -f $tvp1|$tp compress -j 1 $c $tvp1" ${pigz_row[@]+"${pigz_row[@]}"}
  cmp -s "$work/c.tvp" "$work/c1.tvp" || die "MISMATCH: tvpack compress -j 1 wrote another stream"
  time_commands "tvpack_expand|rm -f $tvout|$tp expand $tvp $tvout" "gzip_-d|rm -f $gzout|$gd"
  same_or_die "$corpus" "$work/c.tvp.out" "tvpack compress + expand"
else
  time_commands "gzip_-6|rm -f $gz|$g6"
  time_commands "gzip_-d|rm -f $gzout|$gd"
fi
same_or_die "$corpus" "$work/c.gz.out" "gzip -6 + gzip -d"

say ""
say "Compress ($(group "$bytes") plain bytes):"
extra=()
((have_pigz)) && extra=(pigz_-6)
if [[ -n $tvpack ]]; then
  print_times "$bytes" tvpack_compress gzip_-6 tvpack_-j_1 ${extra[@]+"${extra[@]}"}
else
  print_times "$bytes" gzip_-6 ${extra[@]+"${extra[@]}"}
fi
say ""
say "Expand:"
if [[ -n $tvpack ]]; then print_times "$bytes" tvpack_expand gzip_-d; else print_times "$bytes" gzip_-d; fi
say ""
say "Packed sizes:"
if [[ -n $tvpack ]]; then
  printf '  %-18s %14s\n' "tvpack" "$(group "$(size_of "$work/c.tvp")")"
fi
printf '  %-18s %14s\n' "gzip -6" "$(group "$(size_of "$work/c.gz")")"
if [[ -n $tvpack ]]; then
  say ""
  say "Speed ratios (above 1: tvpack is faster):"
  printf '  %-44s %7s\n' "tvpack expand speed / gzip -d speed:" "$(ratio "$(best_of gzip_-d)" "$(best_of tvpack_expand)")"
  printf '  %-44s %7s\n' "tvpack compress speed / gzip -6 speed:" "$(ratio "$(best_of gzip_-6)" "$(best_of tvpack_compress)")"
  printf '  %-44s %7s\n' "tvpack compress -j 1 speed / gzip -6 speed:" \
    "$(ratio "$(best_of gzip_-6)" "$(best_of tvpack_-j_1)")"
  printf '  %-44s %7s\n' "tvpack compress speed / -j 1 speed:" "$(ratio "$(best_of tvpack_-j_1)" "$(best_of tvpack_compress)")"
  printf '  %-44s %7s\n' "tvpack packed size / gzip -6 packed size:" \
    "$(ratio "$(size_of "$work/c.tvp")" "$(size_of "$work/c.gz")")"
fi

# ---- peak memory ------------------------------------------------------------
say ""
if ((!have_time)); then
  say "Peak memory: skipped, /usr/bin/time is not installed (Debian package 'time')."
  exit 0
fi

small=$work/small.bin mid=$work/mid.bin big=$work/big.bin
head -c 1000000 "$corpus" >"$small"
head -c 10000000 "$corpus" >"$mid"
# 100 MB of corpus repeated; repetition does not change what memory a streaming tool needs.
for ((i = 0; i * bytes < 100000000; i++)); do cat "$corpus"; done >"$big"
truncate -s 100000000 "$big"

# Prints the peak resident set, in KiB, of one run of the given command.
peak_kib() {
  local out=$1
  shift
  rm -f "$out"
  /usr/bin/time -f %M -o "$work/rss" "$@" || die "failed: $*"
  tail -n 1 "$work/rss"
}

# One row: name, then peak KiB on the small and on the big input.
memory_row() {
  local growth=$(($3 - $2)) sign=+
  ((growth >= 0)) || { sign=-; growth=$((-growth)); }
  printf '  %-18s %12s %12s %10s\n' "$1" "$(group "$2")" "$(group "$3")" "$sign$(group "$growth")"
}

gzip_peak() {  # mode input output
  local out=$3
  rm -f "$out"
  /usr/bin/time -f %M -o "$work/rss" gzip "$1" -c "$2" >"$out" || die "gzip $1 failed"
  tail -n 1 "$work/rss"
}

say "Peak memory (max RSS in KiB) on a 1,000,000-byte and a 100,000,000-byte input:"
printf '  %-18s %12s %12s %10s\n' "command" "1 MB" "100 MB" "growth"
if [[ -n $tvpack ]]; then
  sc=$(peak_kib "$small.tvp" "$tvpack" compress "$small" "$small.tvp")
  mc=$(peak_kib "$mid.tvp" "$tvpack" compress "$mid" "$mid.tvp")
  bc=$(peak_kib "$big.tvp" "$tvpack" compress "$big" "$big.tvp")
  sc1=$(peak_kib "$small.tvp" "$tvpack" compress -j 1 "$small" "$small.tvp")
  bc1=$(peak_kib "$big.tvp" "$tvpack" compress -j 1 "$big" "$big.tvp")
  se=$(peak_kib "$small.out" "$tvpack" expand "$small.tvp" "$small.out")
  be=$(peak_kib "$big.out" "$tvpack" expand "$big.tvp" "$big.out")
  same_or_die "$small" "$small.out" "tvpack on the 1 MB input"
  same_or_die "$big" "$big.out" "tvpack on the 100 MB input"
  memory_row "tvpack compress" "$sc" "$bc"
  printf '  %-18s %12s %12s\n' "  (10 MB input)" "" "$(group "$mc")"
  memory_row "tvpack -j 1" "$sc1" "$bc1"
  memory_row "tvpack expand" "$se" "$be"
  rm -f "$big.tvp" "$big.out"
fi
memory_row "gzip -6" "$(gzip_peak -6 "$small" "$small.gz")" "$(gzip_peak -6 "$big" "$big.gz")"
memory_row "gzip -d" "$(gzip_peak -d "$small.gz" "$small.gz.out")" "$(gzip_peak -d "$big.gz" "$big.gz.out")"
say "  (the peak includes the program's code and C library; growth near 0 means it does not depend on file size."
say "   tvpack compress on threads fills its 4 MiB pipeline of fixed tables as the input comes, so an input"
say "   shorter than that touches less of them; from 4 MiB on the peak stays the same, as the 10 MB row shows)"
