#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) in build/fuzz and
# runs each for a bounded time, all at once. Fails when any target finds a
# crash, a failed check, a timeout or runaway memory; the input that did it
# is kept in build/fuzz/artifacts/. Prints, per target, the executions, the
# executions per second, the coverage (edges), the corpus size and the
# findings.
#
#   scripts/fuzz.sh [SECONDS] [JOBS]
#     SECONDS  time per target, default 60 (or FUZZ_SECONDS)
#     JOBS     parallel workers per target, default 1 (or FUZZ_JOBS); with
#              more than one, libFuzzer's fork mode shares one corpus among
#              them; FUZZ_JOBS_<target> sets it for one target
#
# FUZZ_TARGETS (space separated) picks some of the targets below, and
# FUZZ_RUNS ends each of them once it has made that many executions (SECONDS
# is then a limit). A campaign that runs the targets in turns keeps the
# corpus and log of every target that it does not run this time.
# fuzz_expand_long and fuzz_roundtrip_long are fuzz_expand and fuzz_roundtrip
# on long inputs (their own seeds, a longer input limit): the slower jobs
# that cover what takes a long input (the model's rebuild, a full window of
# the input's own bytes, the input block of 10,240 bytes, the parallel
# entry's blocks of 16 KiB and its threads), so the short ones stay fast.
# fuzz_expand_small is fuzz_expand on the engine as the DOS program builds
# it, from the long seeds (its written-out fast run needs long outputs).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
jobs=${2:-${FUZZ_JOBS:-1}}
build=build/fuzz
runs=${FUZZ_RUNS:--1}
read -r -a targets <<<"${FUZZ_TARGETS:-fuzz_expand fuzz_expand_long fuzz_expand_small fuzz_roundtrip fuzz_roundtrip_long fuzz_payload}"
declare -A program=([fuzz_expand]=fuzz_expand [fuzz_expand_long]=fuzz_expand [fuzz_expand_small]=fuzz_expand_small
                    [fuzz_roundtrip]=fuzz_roundtrip [fuzz_roundtrip_long]=fuzz_roundtrip [fuzz_payload]=fuzz_payload)
declare -A seeds=([fuzz_expand_small]=fuzz_expand_long)
# Packed inputs long enough to cross the decoder's 10,240-byte blocks. The
# short round trip stays within one window (its time grows with the input's
# length faster than the decoder's does); the long jobs cross every block
# and reach the model's rebuild, which needs 32,454 items.
declare -A max_len=([fuzz_expand]=16384 [fuzz_expand_long]=65536 [fuzz_expand_small]=65536 [fuzz_roundtrip]=4096
                    [fuzz_roundtrip_long]=65536 [fuzz_payload]=16384)
programs=()
for t in "${targets[@]}"; do programs+=("${program[$t]}"); done

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTV_FUZZ=ON -DTV_BUILD_TESTS=OFF -DTV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target $(printf '%s\n' "${programs[@]}" | sort -u) >/dev/null

mkdir -p "$build/run" "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
  # Work on a copy: the checked-in seeds stay small and fixed.
  rm -rf "$build/run/$t" "$build/run/$t.log" "$build/artifacts/$t-"*
  mkdir -p "$build/run/$t"
  cp fuzz/corpus/"${seeds[$t]:-$t}"/* "$build/run/$t/"
  own="FUZZ_JOBS_$t"
  n=${!own:-$jobs}
  parallel=()
  ((n > 1)) && parallel=(-fork="$n" -ignore_crashes=0)
  "$build/fuzz/${program[$t]}" "$build/run/$t" "${parallel[@]}" -runs="$runs" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="${max_len[$t]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    >"$build/run/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log="$build/run/$t.log"
  own="FUZZ_JOBS_$t"
  n=${!own:-$jobs}
  if ((n > 1)); then
    # Fork mode: the parent's last status line, "#RUNS: cov: C ft: F corp: N exec/s: E ...",
    # and its last words, "INFO: exiting: 0 time: Ts".
    last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1 || true)
    executed=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
    corpus=$(sed -E 's/.* corp: ([0-9]+).*/\1/' <<<"$last")
    took=$(sed -nE 's/^INFO: exiting: [0-9]+ time: ([0-9]+)s.*/\1/p' "$log" | tail -1)
  else
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+[[:space:]]+(pulse|NEW|REDUCE|DONE|INITED)' "$log" | tail -1 || true)
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
    corpus=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
    took=$(sed -nE 's/^Done [0-9]+ runs in ([0-9]+) second.*/\1/p' "$log" | tail -1)
  fi
  took=${took:-$seconds}
  findings=$(find "$build/artifacts" -name "$t-*" | wc -l)
  rate=$(( ${executed:-0} / (took > 0 ? took : 1) ))
  if ((status != 0 || findings != 0)); then
    failed=1
    echo "FAIL $t (exit $status) after ${executed:-?} executions, $findings findings; log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*: runtime error|fuzz_[a-z]+: )' "$log" | head -5 || true
    ls "$build/artifacts/$t-"* 2>/dev/null || true
  else
    echo "ok   $t: ${executed:-?} executions in ${took} s (${rate}/s on $n job(s), $((rate / n))/s each)," \
         "coverage ${cov:-?} edges, corpus ${corpus:-?} inputs, 0 findings"
  fi
done
exit $failed
