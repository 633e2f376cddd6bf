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
#   tools/tvpack, tools/exeinfo, tests/faults/tvfixture,
#   win32/driver/tvpatch_faulty.exe and win32/tests/wine/tools/conkeys.exe
#   WINDOWS_BUILD_DIR, the Windows cross build (cmake --preset windows),
#   holds win64/driver/tvpatch.exe and, when it is there, tools/tvpack.exe,
#   which is compared with tools/tvpack
# Needs wine with wine32, perl, cmp, md5sum, and script (util-linux) for the
# console cases. Runs headless: no display.
# Without wine, wine32 or the Windows build it says so and ends with 77,
# CTest's code for a skipped test. KEEP=1 keeps the scratch directory,
# VERBOSE=1 lists every passed case.
. "$(dirname "$0")/../lib/suite.sh"
. "$(dirname "$0")/../lib/scenarios.sh"

suite_args 2 "NATIVE_BUILD_DIR WINDOWS_BUILD_DIR" "$@"
NATIVE=$(cd "$1" && pwd) || exit 2
EXEINFO=$NATIVE/tools/exeinfo
suite_need_files "$NATIVE/driver/tvpatch" "$NATIVE/driver/tvpatch_faulty" "$NATIVE/tools/tvpack" "$EXEINFO" \
    "$NATIVE/tests/faults/tvfixture" "$NATIVE/win32/driver/tvpatch_faulty.exe" \
    "$NATIVE/win32/tests/wine/tools/conkeys.exe"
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
# The console cases run the program on a terminal that script makes, and
# put keys into its console with the test tool conkeys.
CONKEYS=$NATIVE/win32/tests/wine/tools/conkeys.exe
SCRIPT=$(command -v script) || echo "note: no script (util-linux), so the console cases are left out"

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

# The other system's run of a scenario, at once, then the comparison. With
# CONSOLE_KEYS set, the program runs in a console (a terminal, through
# script), and conkeys puts those keys there as a keyboard makes them (see
# tests/wine/tools/conkeys.cpp); its output still goes to a file.
run_other() {  # run_other CASE PROGRAM FAULT
    local base=$WORK/c$1 program=$2 fault=$3
    scenario_win32() {
        if [ -n "${CONSOLE_KEYS:-}" ]; then
            (cd "$base/win32" && TVPATCH_FAULT=$fault "$SCRIPT" -qec \
                "$(printf '%q ' "$WINE" "$CONKEYS" "$CONSOLE_KEYS" "$program")>$(printf '%q' "$base/out") 2>$(printf '%q' "$base/err")" \
                /dev/null </dev/null >/dev/null) 2>/dev/null
        else
            (cd "$base/win32" && cat "$base/in" | TVPATCH_FAULT=$fault "$WINE" "$program" ${ARGS:+"$ARGS"} >"$base/out" 2>"$base/err") 2>/dev/null
        fi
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
LISTING_CASE=$case_no

# Whatever fails, the target is the old or the new version and nothing else
# is left (target_sound): not even a killed run leaves its temp file, which
# the system removes as the run ends. A break ends the run before the commit
# point, or after "Tarvin upgraded!".
for mode in once from short full break kill; do
    for n in $(seq 1 "$operations"); do
        scenario "fault $n:$mode" setup_faulty "$CR$CR" - - tvpatch.exe faulty "$n:$mode" target_sound
        # A normal run afterwards finishes the job and leaves no temp file.
        [ "$mode" = kill ] && rerun "$case_no" "$NATIVE/driver/tvpatch_faulty" "tarvin.exe=new tvpatch.exe=packed_faulty"
    done
done

# ---- A console of its own, Ctrl-Break as a key, a game file held open ------------

# A console that the Windows program has to itself closes with it, as one
# that a double-click opens does: a fatal line waits for a key there. Under
# wine a program started on a terminal has such a console; script gives it
# one. What the console shows comes back with the terminal's sequences,
# which are taken out, and its blank lines.
console_text() { perl -pe 's/\e\[[0-9;?]*[A-Za-z]//g' "$1" | tr -d '\r' | grep -v '^$'; }
if [ -n "$SCRIPT" ]; then
    new_case "fatal line in a console of its own waits for a key" 1 "setup.exe=packed tarvin.exe=old"
    base=$WORK/c$case_no
    OTHER_ONLY[$case_no]=1
    setup_own_missing "$base/win32"
    own_console() {
        (cd "$base/win32" && printf '\r\r' | "$SCRIPT" -qec "$(printf '%q ' "$WINE" setup.exe)" /dev/null >"$base/out" 2>"$base/err") 2>/dev/null
    }
    run_win32 "$base" own_console
    waited_after_fatal() {
        [ "$(console_text "$WORK/c$1/out" | tail -n 2 | tr '\n' '|')" = "! Can't open input file :|Press Any Key|" ] ||
            fail "${NAME[$1]}" "no key wait after the fatal line: [$(console_text "$WORK/c$1/out" | tail -n 3 | tr '\n' '|')]"
    }
    CHECK[$case_no]=waited_after_fatal
    compare_case "$case_no"
fi

# Ctrl-Break as some consoles deliver it, a key event of VK_CANCEL without a
# character, is the break it stands for: at a key wait, and during the
# decode, where it waits in the console's input and the program looks for
# it before each count (the first one here). The POSIX program is given
# Ctrl-C at its confirmation, which ends the same way.
if [ -n "$SCRIPT" ]; then
    CONSOLE_KEYS='^' scenario "Ctrl-Break as a key at the confirmation" setup_success $'\x03' 255 "$OLD_FILES"
    CONSOLE_KEYS=$'\r^' scenario "Ctrl-Break as a key during the decode" setup_success $'\x03' 255 "$OLD_FILES"
fi

# A game file that another program holds open, as DOSBox holds a game it
# runs, cannot be replaced; that is found out before the decode, not after
# it. The other program here is the fault-seam build standing still in its
# identification, the game file open for reading and writing and sharing no
# deletion; the second run beside it is the same program without a fault.
hold_at=$(awk '$3 == "FileOpen" && $4 == "tarvin.exe" { print $2 + 1; exit }' "$WORK/c$LISTING_CASE/posix.err")
new_case "game file held open by another program" 1 "tarvin.exe=old tvpatch.exe=packed_faulty"
base=$WORK/c$case_no
OTHER_ONLY[$case_no]=1
setup_faulty "$base/win32"
printf '\r\r' >"$base/in"
(cd "$base/win32" && exec env TVPATCH_FAULT="$hold_at:hang" "$WINE" tvpatch.exe </dev/null >"$base/holder.out" 2>"$base/holder.err") &
holder=$!
for _ in $(seq 1 300); do
    grep -q '^hang' "$base/holder.err" 2>/dev/null && break
    sleep 0.2
done
held_run() { (cd "$base/win32" && "$WINE" tvpatch.exe <"$base/in" >"$base/out" 2>"$base/err") 2>/dev/null; }
if grep -q '^hang' "$base/holder.err" 2>/dev/null; then
    run_win32 "$base" held_run
else
    echo "the holder never stood still: $(head -c 200 "$base/holder.err")" >"$base/err"
fi
kill -9 "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
refused_before_decode() {
    local out=$WORK/c$1/out
    printf 'Press Any Key\r\n! Can'"'"'t open output file\r\n' | cmp -s - <(tail -c 41 "$out") ||
        fail "${NAME[$1]}" "output ends [$(tail -c 120 "$out" | cat -A)] $(cat "$WORK/c$1/err")"
    cmp -s <(without_counts "$out") "$out" || fail "${NAME[$1]}" "the decode began"
    return 0
}
CHECK[$case_no]=refused_before_decode
compare_case "$case_no"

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
    # Windows takes NUL and its kin, in any case and with any extension, for
    # devices wherever they stand: written straight into, nothing made
    # beside them (the POSIX tvpack's /dev/null).
    device_case() {  # device_case NAME ARGS...
        new_case "tvpack $1" 0 "$ALL stream.bin=stream"
        local base=$WORK/c$case_no d
        shift
        OTHER_ONLY[$case_no]=1
        for d in new:new.bin packed:packed.exe damaged:damaged.exe bare:bare.exe stream:stream.bin; do
            put "$base/win32" "${d%%:*}" "${d#*:}"
        done
        local args=("$@")
        device_win32() {
            (cd "$base/win32" && "$WINE" "$WINDOWS/tools/tvpack.exe" "${args[@]}" </dev/null >"$base/out" 2>"$base/err") 2>/dev/null
        }
        run_win32 "$base" device_win32
        CHECK[$case_no]=said_nothing
        compare_case "$case_no"
    }
    said_nothing() { [ ! -s "$WORK/c$1/err" ] || fail "${NAME[$1]}" "$(head -c 200 "$WORK/c$1/err")"; }
    for device in NUL nul.pk 'Nul .txt' 'NUL:' 'sub\nul'; do
        device_case "expand into $device" expand stream.bin "$device"
    done
    device_case "build into NUL" build --new new.bin -o NUL
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
