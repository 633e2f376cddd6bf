#!/usr/bin/env bash
# Runs the POSIX upgrade program and the Windows one (under wine) side by
# side on the same scenarios, each in a fresh game directory of its own, and
# compares what they do: standard output byte for byte, exit code, and the
# files left in the directory. Each scenario also states what both must
# have done (exit code, and the files with their contents afterwards).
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
# Usage: tests/wine/run.sh NATIVE_BUILD_DIR MINGW_BUILD_DIR
#   NATIVE_BUILD_DIR holds driver/tvpatch, driver/tvpatch_faulty,
#   tools/tvpack, tools/exeinfo and win32/driver/tvpatch_faulty.exe
#   MINGW_BUILD_DIR holds win64/driver/tvpatch.exe and, when it is there,
#   tools/tvpack.exe, which is compared with tools/tvpack
# Needs wine with wine32, perl, cmp, md5sum. Runs headless: no display.
set -u
export LC_ALL=C
. "$(dirname "$0")/../lib/side_by_side.sh"

if [ $# -ne 2 ]; then
    echo "usage: $0 NATIVE_BUILD_DIR MINGW_BUILD_DIR" >&2
    exit 2
fi
NATIVE=$(cd "$1" && pwd) || exit 2
MINGW=$(cd "$2" && pwd) || exit 2
EXEINFO=$NATIVE/tools/exeinfo
for f in "$NATIVE/driver/tvpatch" "$NATIVE/driver/tvpatch_faulty" "$NATIVE/tools/tvpack" "$EXEINFO" \
         "$NATIVE/win32/driver/tvpatch_faulty.exe" "$MINGW/win64/driver/tvpatch.exe"; do
    if [ ! -f "$f" ]; then
        echo "missing: $f" >&2
        exit 2
    fi
done
# Debian's wrapper starts 32- and 64-bit programs alike once wine32 is in.
WINE=$(command -v wine) || { echo "wine not found" >&2; exit 2; }
[ -x /usr/lib/wine/wine ] || { echo "wine32 not installed: the 32-bit program cannot run" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvpatch-wine.XXXXXX") || exit 2
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export DISPLAY=
# No prompts to install browser or .NET runtimes into the fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset TVPATCH_FAULT

cleanup() {
    wineserver -k >/dev/null 2>&1 </dev/null
    if [ -n "${KEEP:-}" ]; then echo "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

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

# ---- Fixtures ----------------------------------------------------------------

FIX="$WORK/fix"
mkdir -p "$FIX"
make_game_fixtures "$FIX"
printf 'MZ\x01\x02' >"$FIX/tiny"

pack() {  # pack OUT [OPTIONS...]
    if ! "$NATIVE/tools/tvpack" build --new "$FIX/new" -o "$@" >"$WORK/pack.log" 2>&1; then
        echo "tvpack build failed:" >&2
        cat "$WORK/pack.log" >&2
        exit 2
    fi
}
pack "$FIX/packed"
pack "$FIX/packed_faulty" --windows "$NATIVE/win32/driver/tvpatch_faulty.exe"
pack "$FIX/packed64" --windows "$MINGW/win64/driver/tvpatch.exe"
"$NATIVE/tools/tvpack" inspect "$FIX/packed" | grep -q '^program: the combined DOS and Windows upgrade program that tvpack carries$' ||
    { echo "tvpack build did not write the combined program" >&2; exit 2; }

PAYLOAD_AT=$(stub_length "$FIX/packed")
head -c "$PAYLOAD_AT" "$FIX/packed" >"$FIX/bare"  # the program with no payload behind it
PACKED_SIZE=$(stat -c %s "$FIX/packed")
head -c $((PACKED_SIZE - 5000)) "$FIX/packed" >"$FIX/truncated"
# One byte in the middle of the packed stream inverted.
cp "$FIX/packed" "$FIX/damaged"
at=$((PAYLOAD_AT + (PACKED_SIZE - PAYLOAD_AT) / 2))
put_byte "$FIX/damaged" "$at" $((255 - $(byte_at "$FIX/packed" "$at")))
cmp -s "$FIX/packed" "$FIX/damaged" && { echo "damaging the payload failed" >&2; exit 2; }

# ---- Running one scenario on both systems ------------------------------------

# Fixture name of a file's content, or its checksum when it is none of them.
content_of() {
    local f
    for f in old new oldbad short other tiny packed packed_faulty packed64 truncated damaged bare stream cutstream; do
        if cmp -s "$1" "$FIX/$f"; then echo "$f"; return; fi
    done
    echo "md5:$(md5sum <"$1" | cut -c1-12)"
}

# One line per entry: name (temp-file names generalised), kind or content,
# and "ro" for a file that grants write to nobody.
snapshot() {
    local dir=$1 entry name ro
    for entry in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$entry" ] || continue
        name=${entry##*/}
        [[ $name =~ ^TV_[A-Z0-9]{5}\.(TMP|NEW|OLD|JNL)$ ]] && name="TV_XXXXX.${name##*.}"
        if [ -d "$entry" ]; then echo "$name=dir"; continue; fi
        ro=""
        [ "$(stat -c %A "$entry" | tr -cd w)" = "" ] && ro=" ro"
        echo "$name=$(content_of "$entry")$ro"
    done | sort
}


# Under a heavy load wine has now and then failed to start a program at
# all: exit code 1 and not a byte on either stream, where the upgrade
# program always writes its title first and tvpack says why it fails. Such a
# run is made again, at most twice, and the suite says so; a run that wrote
# anything is never repeated.
run_win32() {  # run_win32 BASE FUNCTION: FUNCTION runs the Windows program; its exit code in $wrc
    local attempt
    for attempt in 1 2 3; do
        "$2"
        wrc=$?
        [ "$wrc" -ne 0 ] && [ ! -s "$1/win32.out" ] && [ ! -s "$1/win32.err" ] || return 0
        [ -s "$1/posix.out" ] || [ -s "$1/posix.err" ] || return 0
        [ "$attempt" -lt 3 ] &&
            echo "note: wine gave exit code $wrc and no output where the POSIX run gave some; run again"
    done
    return 0
}

case_no=0
new_case_dir() {
    case_no=$((case_no + 1))
    BASE="$WORK/case$case_no"
    mkdir -p "$BASE"
}

# scenario NAME SETUP INPUT EXPECT_RC "EXPECTED FILES" [WINE_PROGRAM] [VARIANT] [FAULT]
#   SETUP        a function that fills the directory given as its argument
#   INPUT        the keys (bytes) on standard input, then its end
#   EXPECT_RC    the exit code both must give; "-" for no expectation
#   EXPECTED     the sorted snapshot lines, space separated; "-" for none
#   WINE_PROGRAM the name under which the Windows program is started
#   VARIANT      normal or faulty (the fault-injecting seam)
#   FAULT        TVPATCH_FAULT for both runs
# $POSTCHECK, when set, names a function of more checks, called with the
# scenario's name. Leaves the two directories in $PDIR and $WDIR and the
# outputs in $BASE for a follow-up run.
scenario() {
    local name=$1 setup=$2 input=$3 expect_rc=$4 expected=$5
    local program=${6:-tvpatch.exe} variant=${7:-normal} fault=${8:-}
    new_case_dir
    local base=$BASE
    PDIR="$base/posix"
    WDIR="$base/win32"
    mkdir -p "$PDIR" "$WDIR"
    "$setup" "$PDIR"
    "$setup" "$WDIR"
    printf '%s' "$input" >"$base/input"
    local native="$NATIVE/driver/tvpatch"
    [ "$variant" = faulty ] && native="$NATIVE/driver/tvpatch_faulty"
    local prc wrc
    # Keys come through a pipe, as from a program or a script. The shell's
    # own notice of a killed program is not wanted.
    (cd "$PDIR" && cat "$base/input" | TVPATCH_FAULT=$fault "$native" >"$base/posix.out" 2>"$base/posix.err") 2>/dev/null
    prc=$?
    scenario_win32() {
        (cd "$WDIR" && cat "$base/input" | TVPATCH_FAULT=$fault "$WINE" "$program" >"$base/win32.out" 2>"$base/win32.err") 2>/dev/null
    }
    run_win32 "$base" scenario_win32
    FAILED_NOW=0
    compare_runs "$name" "$base" "$prc" "$wrc" "$expect_rc" "$expected"
    [ -n "${POSTCHECK:-}" ] && "$POSTCHECK" "$name"
    tally "$name"
}

compare_runs() {  # compare_runs NAME BASE PRC WRC EXPECT_RC EXPECTED
    local name=$1 base=$2 prc=$3 wrc=$4 expect_rc=$5 expected=$6
    if ! cmp -s "$base/posix.out" "$base/win32.out"; then
        fail "$name" "standard output differs, $(cmp "$base/posix.out" "$base/win32.out" 2>&1 | sed 's/.*: //')"
        echo "  posix ends: $(tail -c 120 "$base/posix.out" | cat -A)"
        echo "  win32 ends: $(tail -c 120 "$base/win32.out" | cat -A)"
        cp -a "$base" "$WORK/failed-$case_no" 2>/dev/null
    fi
    if [ "$prc" != "$wrc" ]; then
        fail "$name" "exit codes differ: posix $prc, win32 $wrc"
        [ -s "$base/win32.err" ] && echo "  win32 stderr: $(head -c 200 "$base/win32.err" | tr '\n' ' ')"
    fi
    [ "$expect_rc" = "-" ] || [ "$prc" = "$expect_rc" ] || fail "$name" "posix exit code $prc, expected $expect_rc"
    [ "$expect_rc" = "-" ] || [ "$wrc" = "$expect_rc" ] || fail "$name" "win32 exit code $wrc, expected $expect_rc"
    local ps ws
    ps=$(snapshot "$PDIR" | tr '\n' ' ' | sed 's/ $//')
    ws=$(snapshot "$WDIR" | tr '\n' ' ' | sed 's/ $//')
    [ "$ps" = "$ws" ] || fail "$name" "files differ: posix [$ps], win32 [$ws]"
    [ "$expected" = "-" ] || [ "$ps" = "$expected" ] || fail "$name" "posix files [$ps], expected [$expected]"
    [ "$expected" = "-" ] || [ "$ws" = "$expected" ] || fail "$name" "win32 files [$ws], expected [$expected]"
    return 0
}

# ---- Directory set-ups ---------------------------------------------------------

put() { cp "$FIX/$2" "$1/$3"; }

setup_success()      { put "$1" old tarvin.exe; put "$1" packed tvpatch.exe; }
setup_empty()        { put "$1" packed tvpatch.exe; }
setup_upgraded()     { put "$1" new tarvin.exe; put "$1" packed tvpatch.exe; }
setup_both()         { put "$1" old tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_second_only()  { put "$1" short tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_bad_header()   { put "$1" oldbad tarvin.exe; put "$1" packed tvpatch.exe; }
setup_capitals()     { put "$1" old TARVIN.EXE; put "$1" packed tvpatch.exe; }
setup_capitals2()    { put "$1" other TarVin.Exe; put "$1" old 'TARVIN#.EXE'; put "$1" packed TVPATCH.EXE; }
setup_two_spellings() { put "$1" other tarvin.exe; put "$1" old TARVIN.EXE; put "$1" packed tvpatch.exe; }
setup_readonly()     { setup_success "$1"; chmod a-w "$1/tarvin.exe"; }
setup_directory()    { mkdir "$1/tarvin.exe"; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_own_missing()  { put "$1" old tarvin.exe; put "$1" packed setup.exe; }
setup_own_tiny()     { put "$1" old tarvin.exe; put "$1" packed setup.exe; put "$1" tiny tvpatch.exe; }
setup_other_name()   { put "$1" old tarvin.exe; put "$1" packed setup.exe; put "$1" packed tvpatch.exe; }
setup_own_readonly() { setup_success "$1"; chmod a-w "$1/tvpatch.exe"; }
setup_truncated()    { put "$1" old tarvin.exe; put "$1" truncated tvpatch.exe; }
setup_damaged()      { put "$1" old tarvin.exe; put "$1" damaged tvpatch.exe; }
setup_bare()         { put "$1" old tarvin.exe; put "$1" bare tvpatch.exe; }
setup_stale()        { setup_success "$1"; put "$1" other TV_ABC12.TMP; put "$1" other TV_KEEP.TMP; }
setup_faulty()       { put "$1" old tarvin.exe; put "$1" packed_faulty tvpatch.exe; }
setup_64()           { put "$1" old tarvin.exe; put "$1" packed64 tvpatch.exe; }
# What a DOS upgrade cut short while it copied the new version into the
# game file leaves: the game file half new, the new file and the journal.
FIXTURE=$NATIVE/tests/faults/tvfixture
setup_committed() {
    { head -c 80112 "$FIX/new"; tail -c +80113 "$FIX/old"; } >"$1/tarvin.exe"
    put "$1" new TV_ABCDE.NEW
    put "$1" packed tvpatch.exe
    "$FIXTURE" journal "$1/TV_ABCDE.JNL" TARVIN.EXE "$FIX/new"
}

# ---- Scenarios -------------------------------------------------------------------

CR=$'\r'
scenario "success" setup_success "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed"
scenario "success, the 64-bit program" setup_64 "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed64"
scenario "success, input ends at once" setup_success "" 0 "tarvin.exe=new tvpatch.exe=packed"
scenario "success, cursor key answers both waits" setup_success $'\e[A' 0 "tarvin.exe=new tvpatch.exe=packed"
scenario "nothing found" setup_empty "$CR" 0 "tvpatch.exe=packed"
scenario "already upgraded" setup_upgraded "$CR" 0 "tarvin.exe=new tvpatch.exe=packed"
scenario "both names present" setup_both "$CR$CR" 0 "tarvin#.exe=old tarvin.exe=new tvpatch.exe=packed"
scenario "only tarvin#.exe" setup_second_only "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=short tvpatch.exe=packed"
scenario "right size, wrong header" setup_bad_header "$CR" 0 "tarvin.exe=oldbad tvpatch.exe=packed"
scenario "capital names" setup_capitals "$CR$CR" 0 "TARVIN.EXE=new tvpatch.exe=packed"
scenario "mixed-case names, own file in capitals" setup_capitals2 "$CR$CR" 0 \
    "TARVIN#.EXE=new TVPATCH.EXE=packed TarVin.Exe=other"
# Only a POSIX file system holds both; the exact spelling is the one meant.
scenario "two spellings, the exact one first" setup_two_spellings "$CR" 0 \
    "TARVIN.EXE=old tarvin.exe=other tvpatch.exe=packed"
scenario "read-only target" setup_readonly "$CR" 0 "tarvin.exe=old ro tvpatch.exe=packed"
scenario "directory named tarvin.exe" setup_directory "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=dir tvpatch.exe=packed"
scenario "tvpatch.exe missing (program under another name)" setup_own_missing "$CR" 1 \
    "setup.exe=packed tarvin.exe=old" setup.exe
scenario "tvpatch.exe shorter than 6 bytes (program under another name)" setup_own_tiny "$CR" 1 \
    "setup.exe=packed tarvin.exe=old tvpatch.exe=tiny" setup.exe
scenario "program under another name, tvpatch.exe present" setup_other_name "$CR$CR" 0 \
    "setup.exe=packed tarvin.exe=new tvpatch.exe=packed" setup.exe
# The program's own file is only read, so a copy on read-only media works.
scenario "own file read-only" setup_own_readonly "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed ro"
scenario "truncated payload" setup_truncated "$CR" 1 "tarvin.exe=old tvpatch.exe=truncated"
scenario "damaged payload" setup_damaged "$CR" 1 "tarvin.exe=old tvpatch.exe=damaged"
scenario "no payload behind the program" setup_bare "$CR" 1 "tarvin.exe=old tvpatch.exe=bare"
scenario "break at the confirmation" setup_success $'\x03' 255 "tarvin.exe=old tvpatch.exe=packed"
scenario "break at the last wait" setup_success $'a\x03' 255 "tarvin.exe=new tvpatch.exe=packed"
scenario "stale temp file removed" setup_stale "$CR$CR" 0 "TV_KEEP.TMP=other tarvin.exe=new tvpatch.exe=packed"
# The next run finishes the copy, on Windows as on POSIX.
if [ -x "$FIXTURE" ]; then
    scenario "journal past its commit point, game file written in part" setup_committed "$CR" 0 \
        "tarvin.exe=new tvpatch.exe=packed"
else
    echo "skipped: a journal past its commit point (no $FIXTURE)"
fi

# ---- Injected faults: the same operation fails on both systems ------------------

# Both programs must make the same file operations in the same order; the
# temp files' names differ from run to run.
same_listing() {
    local unique='s/TV_[A-Z0-9]\{5\}\./TV_XXXXX./g'
    if ! cmp -s <(sed "$unique" "$BASE/posix.err") <(sed "$unique" "$BASE/win32.err"); then
        fail "$1" "operation lists differ:"
        diff <(sed "$unique" "$BASE/posix.err") <(sed "$unique" "$BASE/win32.err") | head -20
    fi
    grep -q '^seam 1 ' "$BASE/posix.err" || fail "$1" "no operations listed"
}
POSTCHECK=same_listing scenario "fault seam listing" setup_faulty "$CR$CR" 0 \
    "tarvin.exe=new tvpatch.exe=packed_faulty" tvpatch.exe faulty list
operations=$(grep -c '^seam ' "$WORK/case$case_no/posix.err")

# Whatever fails, the target is the old or the new version and nothing else
# is left; a killed run may leave its temp file, which the next run removes.
target_sound() {  # target_sound CASE
    local state stray
    state=$(snapshot "$PDIR" | grep '^tarvin\.exe=' || true)
    case "$state" in
        tarvin.exe=old | tarvin.exe=new) ;;
        *) fail "$1" "target left as [$state]" ;;
    esac
    stray=$(snapshot "$PDIR" | grep -v -e '^tarvin\.exe=' -e '^tvpatch\.exe=packed_faulty$' || true)
    case "$stray" in
        "") ;;
        "TV_XXXXX.TMP="*) [ "$FAULT_MODE" = kill ] || fail "$1" "stray file [$stray]" ;;
        *) fail "$1" "stray file [$stray]" ;;
    esac
}

for FAULT_MODE in once from short full kill; do
    for n in $(seq 1 "$operations"); do
        fault="$n:$FAULT_MODE"
        POSTCHECK=target_sound scenario "fault $fault" setup_faulty "$CR$CR" - - tvpatch.exe faulty "$fault"
        if [ "$FAULT_MODE" = kill ]; then
            # A normal run afterwards finishes the job and leaves no temp file.
            new_case_dir
            printf '\r\r' >"$BASE/input"
            (cd "$PDIR" && cat "$BASE/input" | "$NATIVE/driver/tvpatch_faulty" >"$BASE/posix.out" 2>"$BASE/posix.err")
            prc=$?
            rerun_win32() { (cd "$WDIR" && cat "$BASE/input" | "$WINE" tvpatch.exe >"$BASE/win32.out" 2>"$BASE/win32.err"); }
            run_win32 "$BASE" rerun_win32
            FAILED_NOW=0
            compare_runs "after fault $fault, a normal run" "$BASE" "$prc" "$wrc" 0 \
                "tarvin.exe=new tvpatch.exe=packed_faulty"
            tally "after fault $fault, a normal run"
        fi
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
    new_case_dir
    PDIR="$BASE/posix"
    WDIR="$BASE/win32"
    local d
    for d in "$PDIR" "$WDIR"; do
        mkdir -p "$d"
        put "$d" new new.bin
        put "$d" packed packed.exe
        put "$d" damaged damaged.exe
        put "$d" bare bare.exe
    done
    local in=/dev/null
    [ "$input" = "-" ] || in="$FIX/$input"
    (cd "$PDIR" && "$NATIVE/tools/tvpack" "$@" <"$in" >"$BASE/posix.out" 2>"$BASE/posix.err") 2>/dev/null
    local prc=$?
    local args=("$@")
    tool_win32() {
        (cd "$WDIR" && "$WINE" "$MINGW/tools/tvpack.exe" "${args[@]}" <"$in" >"$BASE/win32.out" 2>"$BASE/win32.err") 2>/dev/null
    }
    run_win32 "$BASE" tool_win32
    FAILED_NOW=0
    compare_runs "tvpack $name" "$BASE" "$prc" "$wrc" "$expect_rc" "$expected"
    tally "tvpack $name"
}

if [ -f "$MINGW/tools/tvpack.exe" ]; then
    cp "$FIX/new" "$WORK/new.bin"
    "$NATIVE/tools/tvpack" compress "$WORK/new.bin" "$FIX/stream" || fail "tvpack" "native compress failed"
    head -c 3000 "$FIX/stream" >"$FIX/cutstream"
    ALL="bare.exe=bare damaged.exe=damaged new.bin=new packed.exe=packed"
    tool_case "compress" 0 "$ALL stream.bin=stream" - compress new.bin stream.bin
    tool_case "compress, standard streams" 0 "$ALL" new compress - -
    cmp -s "$BASE/posix.out" "$FIX/stream" || fail "tvpack compress, standard streams" "not the packed stream"
    tool_case "expand, standard streams" 0 "$ALL" stream expand - -
    cmp -s "$BASE/win32.out" "$FIX/new" || fail "tvpack expand, standard streams" "not the new version"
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
