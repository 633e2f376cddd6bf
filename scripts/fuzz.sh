#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) in build/fuzz and
# runs each for a bounded time, all at once. Fails when any target finds a
# crash, a failed check, a timeout or runaway memory; the input that did it
# is kept in build/fuzz/artifacts/. Prints the executions each target ran.
#
#   scripts/fuzz.sh [SECONDS]      time per target, default 60 (or FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
build=build/fuzz
targets=(fuzz_expand fuzz_roundtrip fuzz_payload)
# Inputs long enough to cross the 10,240-byte blocks; the round trip also
# reaches the model's rebuild, which needs 32,768 symbols.
declare -A max_len=([fuzz_expand]=16384 [fuzz_roundtrip]=65536 [fuzz_payload]=16384)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTV_FUZZ=ON -DTV_BUILD_TESTS=OFF -DTV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

rm -rf "$build/run" "$build/artifacts"
mkdir -p "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
  # Work on a copy: the checked-in seeds stay small and fixed.
  mkdir -p "$build/run/$t"
  cp fuzz/corpus/"$t"/* "$build/run/$t/"
  "$build/fuzz/$t" "$build/run/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]}" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    >"$build/run/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/run/$t.log")
  if ((status != 0)); then
    failed=1
    echo "FAIL $t (exit $status) after ${runs:-?} executions; log: $build/run/$t.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*: runtime error|fuzz_[a-z]+: )' "$build/run/$t.log" | head -5 || true
    ls "$build/artifacts/$t-"* 2>/dev/null || true
  else
    echo "ok   $t: $runs executions in ${seconds} s"
  fi
done
exit $failed
