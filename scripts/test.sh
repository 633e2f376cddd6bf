#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build with
# warnings as errors and the programs it installs, the DOS build in DOSBox
# beside the POSIX one, the same suite under AddressSanitizer and UBSan,
# the parallel compress tests under ThreadSanitizer, the Windows build under
# wine beside the POSIX one, valgrind's memcheck over the shipped programs,
# a bounded run of every fuzzer, the build without the DOS and Windows
# programs, and last the DOS build in DOSBox on FAT disk images and in a
# window as a player sees it.
# Run from anywhere; installs what it needs on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n==== %s\n' "$*"; }

# suite NAME: one of the suites that CTest holds under the labels dosbox and
# wine, run alone with all it says. They skip themselves where their
# emulator is missing; here, after setup, a skip is a failure.
suite() {
    local log
    log=$(mktemp)
    ctest --test-dir build/ci -R "^$1\$" --no-tests=error --verbose | tee "$log"
    if grep -q 'did not run' "$log"; then
        rm -f "$log"
        echo "$1 was skipped: scripts/setup.sh should have installed what it needs" >&2
        return 1
    fi
    rm -f "$log"
}

step "setup"
bash scripts/setup.sh

step "release build, warnings as errors"
cmake --preset ci >/dev/null
cmake --build --preset ci -j"$jobs"
ctest --preset ci -j"$jobs"
installed=$(mktemp -d)
cmake --install build/ci --prefix "$installed" >/dev/null
"$installed/bin/tvpack" --help >/dev/null && [ -x "$installed/bin/tvpatch" ]
echo "cmake --install: $(cd "$installed" && find . -type f | sort | tr '\n' ' ')"
rm -rf "$installed"

step "DOS program in DOSBox (a 386), checked against the POSIX build"
suite dosbox.side_by_side

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

step "ThreadSanitizer build: the parallel compress tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
build/tsan/tests/engine/engine_tests --gtest_filter='ParallelCompress.*:ParallelMatch.*' --gtest_brief=1

step "Windows build (MinGW-w64), checked under wine against the POSIX build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
suite wine.side_by_side

step "valgrind memcheck: a full upgrade, tvpack compress and expand of 20 MB"
bash scripts/valgrind.sh build/ci

step "fuzzing: each target for ${FUZZ_SECONDS:-60} s"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"

step "build without the DOS and Windows programs: tvpack says what it lacks"
cmake --preset native >/dev/null
cmake --build --preset native -j"$jobs" --target tvpatch tvpack
ctest --preset native -R '^tvpack\.without_carried_programs$' --no-tests=error

step "DOS program in DOSBox on FAT images: full disks, attributes, DOSBox killed at each step"
suite dosbox.fat_images

step "DOS program in DOSBox's window: keys, breaks and the screen a player sees"
suite dosbox.window
