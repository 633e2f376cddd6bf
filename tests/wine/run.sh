#!/usr/bin/env bash
# Runs the POSIX upgrade program and the Windows one (under wine) side by
# side on the same scenarios, each in a fresh game directory of its own, and
# compares what they do: standard output byte for byte, exit code, and the
# files left in the directory. Each scenario also states what both must
# have done (exit code, and the files with their contents afterwards). The
# scenarios that the DOSBox suite runs too are in tests/lib/scenarios.sh.
#
# The Windows program is "tvpatch.exe" exactly as the native tvpack builds
# it by default: the DOS program combined with the 32-bit Windows program,
# the payload and the check trailer; for the injected faults, the same with
# the fault-seam build of the 32-bit program (--windows). One scenario runs
# the 64-bit build combined the same way. It is started from the game
# directory, where it finds itself, in a fresh prefix of wine's default
# kind (64-bit), which runs the 32-bit program as 64-bit Windows does. The
# POSIX program is started from its build directory with the game directory
# as its current one and reads the same "tvpatch.exe".
#
# Usage: tests/wine/run.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR
#   NATIVE_BUILD_DIR holds driver/tvpatch, driver/tvpatch_faulty,
#   tools/tvpack, tools/exeinfo, tests/faults/tvfixture and
#   win32/driver/tvpatch_faulty.exe
#   WINDOWS_BUILD_DIR, the Windows cross build (cmake --preset windows),
#   holds win64/driver/tvpatch.exe and, when it is there, tools/tvpack.exe,
#   which is compared with tools/tvpack
# Needs wine with wine32, perl, cmp, md5sum. Runs headless: no display.
# Without wine, wine32 or the Windows build it says so and ends with 77,
# CTest's code for a skipped test. KEEP=1 keeps the scratch directory,
# VERBOSE=1 lists every passed case.
. "$(dirname "$0")/../lib/suite.sh"
. "$(dirname "$0")/../lib/scenarios.sh"

suite_args 2 "NATIVE_BUILD_DIR WINDOWS_BUILD_DIR" "$@"
NATIVE=$(cd "$1" && pwd) || exit 2
EXEINFO=$NATIVE/tools/exeinfo
suite_need_files "$NATIVE/driver/tvpatch" "$NATIVE/driver/tvpatch_faulty" "$NATIVE/tools/tvpack" "$EXEINFO" \
    "$NATIVE/tests/faults/tvfixture" "$NATIVE/win32/driver/tvpatch_faulty.exe"
if [ ! -f "$2/win64/driver/tvpatch.exe" ]; then
    echo "skipped: no Windows cross build in $2 (cmake --preset windows && cmake --build --preset windows)"
    exit 77
fi
WINDOWS=$(cd "$2" && pwd) || exit 2
# Debian's wrapper starts 32- and 64-bit programs alike once wine32 is in.
suite_need_tools "the Windows program's cases" wine
WINE=$(command -v wine)
[ -x /usr/lib/wine/wine ] ||
    { echo "skipped: wine32 is not installed, so the 32-bit program cannot run (scripts/setup.sh installs it)"; exit 77; }

suite_scratch wine
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export DISPLAY=
# No prompts to install browser or .NET runtimes into the fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
suite_before_cleanup() { wineserver -k >/dev/null 2>&1 </dev/null; }

# One persistent wine server and one prefix set-up for all runs. Their
# output goes to a file: the server lives on and would hold a pipe open.
# Making a fresh prefix has now and then failed ("ShellExecuteEx failed:
# Internal error") and worked the next time, so it is tried three times.
for attempt in 1 2 3; do
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineserver -p >"$WORK/wine-setup.log" 2>&1 </dev/null
    wineboot -i >>"$WORK/wine-setup.log" 2>&1 </dev/null && break
    if [ "$attempt" -eq 3 ]; then
        echo "wineboot failed:" >&2
        cat "$WORK/wine-setup.log" >&2
        exit 2
    fi
    echo "note: wineboot failed; a fresh prefix again"
    wineserver -k >/dev/null 2>&1 </dev/null
done
# The 32-bit program runs as on 64-bit Windows, through WOW64.
[ -d "$WINEPREFIX/drive_c/windows/syswow64" ] || { echo "wine made no 64-bit prefix" >&2; exit 2; }

# What tests/lib/scenarios.sh needs to know of this side.
OTHER=win32
OTHER_DIAG=err
FOLD_CASE=0
JOURNALED_PATH=0
CURSOR_KEY=$'\e[A'  # cursor up, as a terminal sends it

# ---- Fixtures ----------------------------------------------------------------

suite_fixtures
TVPACK=$NATIVE/tools/tvpack
suite_tvpack build --new "$FIX/new" -o "$FIX/packed"
suite_tvpack build --new "$FIX/new" -o "$FIX/packed_faulty" --windows "$NATIVE/win32/driver/tvpatch_faulty.exe"
suite_tvpack build --new "$FIX/new" -o "$FIX/packed64" --windows "$WINDOWS/win64/driver/tvpatch.exe"
"$NATIVE/tools/tvpack" inspect "$FIX/packed" | grep -q '^program: the combined DOS and Windows upgrade program that tvpack carries$' ||
    { echo "tvpack build did not write the combined program" >&2; exit 2; }
make_patch_fixtures
cmp -s "$FIX/packed" "$FIX/damaged" && { echo "damaging the payload failed" >&2; exit 2; }

# ---- Running the Windows side ----------------------------------------------------

# Under a heavy load wine has now and then failed to start a program at
# all: exit code 1 and not a byte on either stream, where the upgrade
# program always writes its title first and tvpack says why it fails. Such a
# run is made again, at most twice, and the suite says so; a run that wrote
# anything is never repeated.
run_win32() {  # run_win32 BASE FUNCTION: FUNCTION runs the Windows program; its exit code in $BASE/rc
    local attempt wrc
    for attempt in 1 2 3; do
        "$2"
        wrc=$?
        [ "$wrc" -ne 0 ] && [ ! -s "$1/out" ] && [ ! -s "$1/err" ] || break
        [ -s "$1/posix.out" ] || [ -s "$1/posix.err" ] || break
        [ "$attempt" -lt 3 ] &&
            echo "note: wine gave exit code $wrc and no output where the POSIX run gave some; run again"
    done
    echo "$wrc" >"$1/rc"
}

# The other system's run of a scenario, at once, then the comparison.
run_other() {  # run_other CASE PROGRAM FAULT
    local base=$WORK/c$1 program=$2 fault=$3
    scenario_win32() {
        (cd "$base/win32" && cat "$base/in" | TVPATCH_FAULT=$fault "$WINE" "$program" >"$base/out" 2>"$base/err") 2>/dev/null
    }
    run_win32 "$base" scenario_win32
    compare_case "$1"
}

# ---- Scenarios -------------------------------------------------------------------

common_scenarios
setup_64() { put "$1" old tarvin.exe; put "$1" packed64 tvpatch.exe; }
scenario "success, the 64-bit program" setup_64 "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed64"
# Only a POSIX file system holds both; the exact spelling is the one meant.
setup_two_spellings() { put "$1" other tarvin.exe; put "$1" old TARVIN.EXE; put "$1" packed tvpatch.exe; }
scenario "two spellings, the exact one first" setup_two_spellings "$CR" 0 \
    "TARVIN.EXE=old tarvin.exe=other tvpatch.exe=packed"

# ---- Injected faults: the same operation fails on both systems ------------------

scenario "fault seam listing" setup_faulty "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed_faulty" \
    tvpatch.exe faulty list same_listing
operations=$(grep -c '^seam ' "$WORK/c$case_no/posix.err")

# Whatever fails, the target is the old or the new version and nothing else
# is left (target_sound); a killed run may leave its temp file, which the
# next run removes.
for mode in once from short full kill; do
    for n in $(seq 1 "$operations"); do
        scenario "fault $n:$mode" setup_faulty "$CR$CR" - - tvpatch.exe faulty "$n:$mode" target_sound
        # A normal run afterwards finishes the job and leaves no temp file.
        [ "$mode" = kill ] && rerun "$case_no" "$NATIVE/driver/tvpatch_faulty" "tarvin.exe=new tvpatch.exe=packed_faulty"
    done
done

# ---- tvpack.exe against tvpack ---------------------------------------------------

# tool_case NAME EXPECT_RC "EXPECTED FILES" INPUT ARGS...
#   Runs both tvpacks with ARGS in fresh directories holding the fixtures
#   new, packed, damaged and bare; INPUT is a fixture for standard input or
#   "-".
tool_case() {
    local name=$1 expect_rc=$2 expected=$3 input=$4
    shift 4
    new_case "tvpack $name" "$expect_rc" "$expected"
    local base=$WORK/c$case_no d
    for d in "$base/posix" "$base/win32"; do
        put "$d" new new.bin
        put "$d" packed packed.exe
        put "$d" damaged damaged.exe
        put "$d" bare bare.exe
    done
    local in=/dev/null
    [ "$input" = "-" ] || in="$FIX/$input"
    (cd "$base/posix" && "$NATIVE/tools/tvpack" "$@" <"$in" >"$base/posix.out" 2>"$base/posix.err") 2>/dev/null
    echo $? >"$base/posix.rc"
    local args=("$@")
    tool_win32() {
        (cd "$base/win32" && "$WINE" "$WINDOWS/tools/tvpack.exe" "${args[@]}" <"$in" >"$base/out" 2>"$base/err") 2>/dev/null
    }
    run_win32 "$base" tool_win32
    compare_case "$case_no"
}
last_out() { echo "$WORK/c$case_no/$1"; }  # last_out FILE: a file of the case just run

if [ -f "$WINDOWS/tools/tvpack.exe" ]; then
    cp "$FIX/new" "$WORK/new.bin"
    "$NATIVE/tools/tvpack" compress "$WORK/new.bin" "$FIX/stream" || fail "tvpack" "native compress failed"
    head -c 3000 "$FIX/stream" >"$FIX/cutstream"
    ALL="bare.exe=bare damaged.exe=damaged new.bin=new packed.exe=packed"
    tool_case "compress" 0 "$ALL stream.bin=stream" - compress new.bin stream.bin
    tool_case "compress, standard streams" 0 "$ALL" new compress - -
    cmp -s "$(last_out posix.out)" "$FIX/stream" || fail "tvpack compress, standard streams" "not the packed stream"
    tool_case "expand, standard streams" 0 "$ALL" stream expand - -
    cmp -s "$(last_out out)" "$FIX/new" || fail "tvpack expand, standard streams" "not the new version"
    tool_case "expand a cut stream" 1 "$ALL" cutstream expand - out.bin
    tool_case "build" 0 "bare.exe=bare damaged.exe=damaged new.bin=new out.exe=packed packed.exe=packed" - build --new new.bin -o out.exe --stub bare.exe
    # Both tvpacks carry the same DOS program.
    tool_case "build, the DOS program" 0 - - build --new new.bin -o out.exe
    tool_case "inspect" 0 "$ALL" - inspect packed.exe
    tool_case "inspect a damaged payload" - "$ALL" - inspect damaged.exe
    tool_case "missing input" 1 "$ALL" - compress nosuch.bin out.bin
    tool_case "an output that is the input" 1 "$ALL" - compress new.bin ./new.bin
    tool_case "no command" 2 "$ALL" -
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
