#!/usr/bin/env bash
# Runs the DOS upgrade program in DOSBox and the POSIX one side by side on
# the same scenarios, each in a fresh game directory of its own, and
# compares what they do: standard output byte for byte, exit code, and the
# files left in the directory (names compared without regard to case, as
# DOS sees them). Each scenario also states what both must have done.
#
# The DOS program is "tvpatch.exe" exactly as `tvpack build` makes it: the
# DOS program that tvpack carries, the payload and the check trailer. For
# the injected faults it is the fault-seam build of the DOS program with
# the same payload. DOSBox emulates a 386 (cputype=386), runs headless, and
# many runs share one DOSBox session: a batch file runs them one after the
# other and notes each exit code. As root, DOSBox runs as the user nobody,
# so that a file without write permission is read-only to DOS too.
#
# Usage: tests/dos/run.sh BUILD_DIR
#   BUILD_DIR holds driver/tvpatch, driver/tvpatch_faulty, tools/tvpack and
#   dos/driver/tvpatch_faulty.exe (any build of the project, e.g. build/ci)
# Needs dosbox, perl, cmp, md5sum; a full disk needs root (a small tmpfs).
# KEEP=1 keeps the scratch directory, VERBOSE=1 lists every passed case,
# DOS_SESSIONS=N sets how many DOSBox sessions run at once (default 6).
set -u
export LC_ALL=C

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
for f in "$BUILD/driver/tvpatch" "$BUILD/driver/tvpatch_faulty" "$BUILD/tools/tvpack" \
         "$BUILD/dos/driver/tvpatch_faulty.exe"; do
    if [ ! -f "$f" ]; then
        echo "missing: $f" >&2
        exit 2
    fi
done
command -v dosbox >/dev/null || { echo "dosbox not found" >&2; exit 2; }
SESSIONS=${DOS_SESSIONS:-6}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvpatch-dos.XXXXXX") || exit 2
chmod 755 "$WORK"
MOUNTS=()
cleanup() {
    local m
    for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done
    if [ -n "${KEEP:-}" ]; then echo "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
unset TVPATCH_FAULT TVPATCH_LOG

# DOSBox as an unprivileged user when we are root.
AS_USER=()
DOS_OWNER=""
if [ "$(id -u)" -eq 0 ]; then
    AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    DOS_OWNER=65534:65534
fi
mkdir -p "$WORK/home"
[ -n "$DOS_OWNER" ] && chown "$DOS_OWNER" "$WORK/home"
cat >"$WORK/dosbox.conf" <<'EOF'
[sdl]
output=surface
[dosbox]
memsize=4
[cpu]
core=normal
cputype=386
cycles=max
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
xms=false
ems=false
umb=false
EOF

passed=0
failed=0

# ---- Fixtures ----------------------------------------------------------------

FIX="$WORK/fix"
mkdir -p "$FIX"
# Version 1.5: its 16 header bytes, then deterministic noise to 160,096 bytes.
perl -e 'srand(15); print pack("C*", 0x4D,0x5A,0x60,0x01,0x39,0x01,0x09,0x0B,0xC4,0x02,0x8B,0x07,0x8B,0xA7,0xDD,0x27);
         print pack("C*", map { int rand 256 } 1 .. 160096 - 16);' >"$FIX/old"
# Version 1.6: 160,224 bytes of text lines and noise, compressible like a program.
perl -e 'srand(16); my $s = "MZ";
         while (length($s) < 160224) { $s .= rand() < 0.5 ? "line " . int(rand 1000) . " of the new game\r\n"
                                                           : pack("C*", map { int rand 256 } 1 .. 40); }
         print substr($s, 0, 160224);' >"$FIX/new"
{ printf 'X'; tail -c +2 "$FIX/old"; } >"$FIX/oldbad"
head -c 160095 "$FIX/old" >"$FIX/short"
printf 'not the game' >"$FIX/other"

TVPACK=$BUILD/tools/tvpack
"$TVPACK" build --new "$FIX/new" -o "$FIX/packed" >"$WORK/pack.log" 2>&1 &&
    "$TVPACK" build --new "$FIX/new" -o "$FIX/packed_faulty" --stub "$BUILD/dos/driver/tvpatch_faulty.exe" \
        >>"$WORK/pack.log" 2>&1 || { cat "$WORK/pack.log" >&2; exit 2; }
"$TVPACK" inspect "$FIX/packed" | grep -q '^program: the DOS upgrade program that tvpack carries$' ||
    { echo "tvpack build did not write the DOS program" >&2; exit 2; }

stub_length() {  # the load-image size that the MZ header of $1 gives
    local last pages
    read -r last pages < <(od -A n -t u2 -j 2 -N 4 "$1")
    if [ "$last" -eq 0 ]; then echo $((pages * 512)); else echo $(((pages - 1) * 512 + last)); fi
}
PAYLOAD_AT=$(stub_length "$FIX/packed")
PACKED_SIZE=$(stat -c %s "$FIX/packed")
head -c "$PAYLOAD_AT" "$FIX/packed" >"$FIX/bare"
head -c $((PACKED_SIZE - 5000)) "$FIX/packed" >"$FIX/truncated"
{ cat "$FIX/packed"; printf 'padding'; } >"$FIX/padded"
head -c $((PACKED_SIZE - 16)) "$FIX/packed" >"$FIX/notrailer"
put_byte() {  # put_byte FILE OFFSET VALUE
    printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
byte_at() { od -A n -t u1 -j "$2" -N 1 "$1" | tr -d ' '; }
cp "$FIX/packed" "$FIX/damaged"
at=$((PAYLOAD_AT + (PACKED_SIZE - PAYLOAD_AT) / 2))
put_byte "$FIX/damaged" "$at" $((255 - $(byte_at "$FIX/packed" "$at")))
cp "$FIX/packed" "$FIX/wrongcrc"  # the trailer's CRC-32, last 4 bytes, one bit off
at=$((PACKED_SIZE - 1))
put_byte "$FIX/wrongcrc" "$at" $(($(byte_at "$FIX/packed" "$at") ^ 1))

# ---- Scenarios: queued, then run on both systems --------------------------------

# Fixture name of a file's content, or its checksum when it is none of them.
content_of() {
    local f
    for f in old new oldbad short other packed packed_faulty bare truncated padded notrailer damaged wrongcrc; do
        if cmp -s "$1" "$FIX/$f"; then echo "$f"; return; fi
    done
    echo "md5:$(md5sum <"$1" | cut -c1-12)"
}

# One line per entry: the name in lower case (either half's temp-file name
# as "temp"), kind or content, and "ro" for a file that grants write to
# nobody.
snapshot() {
    local dir=$1 entry name ro
    for entry in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$entry" ] || continue
        name=$(printf '%s' "${entry##*/}" | tr 'A-Z' 'a-z')
        [[ $name =~ ^tvpatch-[a-z0-9]{6}\.tmp$ || $name =~ ^tvp[a-z0-9]{5}\.tmp$ ]] && name="temp"
        if [ -d "$entry" ]; then echo "$name=dir"; continue; fi
        ro=""
        [ "$(stat -c %A "$entry" | tr -cd w)" = "" ] && ro=" ro"
        echo "$name=$(content_of "$entry")$ro"
    done | sort
}

fail() {  # fail CASE MESSAGE...
    echo "FAIL $1: ${*:2}"
    FAILED_NOW=1
}

tally() {  # tally CASE
    if [ "$FAILED_NOW" = 0 ]; then
        passed=$((passed + 1))
        [ -n "${VERBOSE:-}" ] && echo "ok   $1"
    else
        failed=$((failed + 1))
    fi
    return 0
}

# The queue of the current round: one line per case, its number, and the
# lines of the batch file that runs it.
QUEUE=()
CASES=()      # numbers of the cases queued this round
declare -A NAME EXPECT_RC EXPECTED CHECK LOOSE
case_no=0

# scenario NAME SETUP INPUT EXPECT_RC "EXPECTED FILES" [PROGRAM] [VARIANT] [FAULT] [CHECK]
#   SETUP      a function that fills the directory given as its argument
#   INPUT      the keys (bytes) on standard input, then its end
#   EXPECT_RC  the exit code both must give; "-" for no expectation
#   EXPECTED   the sorted snapshot lines, space separated; "-" for none
#   PROGRAM    the name under which the DOS program is started
#   VARIANT    normal, or faulty (the fault-injecting seam, both halves)
#   FAULT      TVPATCH_FAULT for both runs
#   CHECK      a function of more checks, called with the case number
# The POSIX program runs at once; the DOS one when the round runs.
scenario() {
    local name=$1 setup=$2 input=$3 expect_rc=$4 expected=$5
    local program=${6:-tvpatch.exe} variant=${7:-normal} fault=${8:-} check=${9:-}
    case_no=$((case_no + 1))
    local n=$case_no
    local base="$WORK/c$n"
    mkdir -p "$base/posix" "$base/dos"
    "$setup" "$base/posix" posix
    "$setup" "$base/dos" dos
    printf '%s' "$input" >"$base/in"
    : >"$base/out"
    : >"$base/rc"
    : >"$base/log"
    NAME[$n]=$name
    EXPECT_RC[$n]=$expect_rc
    EXPECTED[$n]=$expected
    CHECK[$n]=$check
    local native="$BUILD/driver/tvpatch"
    [ "$variant" = faulty ] && native="$BUILD/driver/tvpatch_faulty"
    # Keys come through a pipe, as from a program or a script. The shell's
    # own notice of a killed program is not wanted.
    (cd "$base/posix" && cat "$base/in" | TVPATCH_FAULT=$fault "$native" >"$base/posix.out" 2>"$base/posix.err") \
        2>/dev/null
    echo $? >"$base/posix.rc"
    queue_dos "$n" "${program%.exe}" "$fault"
}

# queue_dos CASE PROGRAM FAULT: the DOS run of case CASE, in its dos/.
queue_dos() {
    local n=$1 program=$2 fault=$3
    local c="C$n"
    QUEUE+=("CD \\$c\\DOS
SET TVPATCH_FAULT=$fault
SET TVPATCH_LOG=\\$c\\LOG
$program < \\$c\\IN > \\$c\\OUT
IF ERRORLEVEL 255 GOTO ${c}_255
IF ERRORLEVEL 137 GOTO ${c}_137
IF ERRORLEVEL 2 GOTO ${c}_2
IF ERRORLEVEL 1 GOTO ${c}_1
ECHO 0 > \\$c\\RC
GOTO ${c}_END
:${c}_255
ECHO 255 > \\$c\\RC
GOTO ${c}_END
:${c}_137
ECHO 137 > \\$c\\RC
GOTO ${c}_END
:${c}_2
ECHO 2 or more > \\$c\\RC
GOTO ${c}_END
:${c}_1
ECHO 1 > \\$c\\RC
:${c}_END")
    CASES+=("$n")
}

# Runs the queued DOS runs in $SESSIONS DOSBox sessions at once, then
# compares every case of the round.
run_round() {
    local round=$1 i s
    for ((s = 0; s < SESSIONS; s++)); do : >"$WORK/r${round}s$s.bat"; done
    for i in "${!QUEUE[@]}"; do
        s=$((i % SESSIONS))
        printf '%s\n' "${QUEUE[$i]}" | sed 's/$/\r/' >>"$WORK/r${round}s$s.bat"
    done
    [ -n "$DOS_OWNER" ] && chown -R "$DOS_OWNER" "$WORK"/c* "$WORK"/*.bat
    for ((s = 0; s < SESSIONS; s++)); do
        [ -s "$WORK/r${round}s$s.bat" ] || continue
        printf 'EXIT\r\n' >>"$WORK/r${round}s$s.bat"
        HOME=$WORK/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 600 \
            "${AS_USER[@]}" dosbox -conf "$WORK/dosbox.conf" -c "mount c $WORK" -c "c:" \
            -c "R${round}S$s.BAT" >"$WORK/r${round}s$s.log" 2>&1 </dev/null &
    done
    wait
    for n in "${CASES[@]}"; do compare_case "$n"; done
    QUEUE=()
    CASES=()
}

# Standard output with the progress counts (digits ending in a CR) left out.
without_counts() { perl -pe 's/[0-9]+\r(?!\n)//g' "$1"; }

compare_case() {
    local n=$1
    local base="$WORK/c$n"
    local name=${NAME[$n]} expect_rc=${EXPECT_RC[$n]} expected=${EXPECTED[$n]}
    local prc drc
    prc=$(cat "$base/posix.rc")
    drc=$(tr -d '\r\n' <"$base/rc")
    FAILED_NOW=0
    [ -n "$drc" ] || fail "$name" "the DOS run did not end (no exit code)"
    if [ -n "${LOOSE[$n]:-}" ]; then
        # Only the counts may differ: DOSBox writes through its host's
        # buffered files, so the write that finds the disk full can come a
        # block later than the POSIX program's.
        if ! cmp -s <(without_counts "$base/posix.out") <(without_counts "$base/out"); then
            fail "$name" "standard output differs beyond the counts"
            echo "  posix ends: $(tail -c 120 "$base/posix.out" | cat -A)"
            echo "  dos ends:   $(tail -c 120 "$base/out" | cat -A)"
        fi
    elif ! cmp -s "$base/posix.out" "$base/out"; then
        fail "$name" "standard output differs, $(cmp "$base/posix.out" "$base/out" 2>&1 | sed 's/.*: //')"
        echo "  posix ends: $(tail -c 120 "$base/posix.out" | cat -A)"
        echo "  dos ends:   $(tail -c 120 "$base/out" | cat -A)"
    fi
    [ "$prc" = "$drc" ] || fail "$name" "exit codes differ: posix $prc, dos $drc"
    [ "$expect_rc" = "-" ] || [ "$prc" = "$expect_rc" ] || fail "$name" "posix exit code $prc, expected $expect_rc"
    [ "$expect_rc" = "-" ] || [ "$drc" = "$expect_rc" ] || fail "$name" "dos exit code $drc, expected $expect_rc"
    local ps ds
    ps=$(snapshot "$base/posix" | tr '\n' ' ' | sed 's/ $//')
    ds=$(snapshot "$base/dos" | tr '\n' ' ' | sed 's/ $//')
    [ "$ps" = "$ds" ] || fail "$name" "files differ: posix [$ps], dos [$ds]"
    [ "$expected" = "-" ] || [ "$ps" = "$expected" ] || fail "$name" "posix files [$ps], expected [$expected]"
    [ "$expected" = "-" ] || [ "$ds" = "$expected" ] || fail "$name" "dos files [$ds], expected [$expected]"
    [ -n "${CHECK[$n]}" ] && "${CHECK[$n]}" "$n"
    tally "$name"
}

# ---- Directory set-ups ---------------------------------------------------------

put() { cp "$FIX/$2" "$1/$3"; }

setup_success()      { put "$1" old tarvin.exe; put "$1" packed tvpatch.exe; }
setup_empty()        { put "$1" packed tvpatch.exe; }
setup_upgraded()     { put "$1" new tarvin.exe; put "$1" packed tvpatch.exe; }
setup_both()         { put "$1" old tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_second_only()  { put "$1" short tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_bad_header()   { put "$1" oldbad tarvin.exe; put "$1" packed tvpatch.exe; }
setup_capitals()     { put "$1" old TARVIN.EXE; put "$1" packed TVPATCH.EXE; }
setup_readonly()     { setup_success "$1"; chmod a-w "$1/tarvin.exe"; }
setup_directory()    { mkdir "$1/tarvin.exe"; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_own_missing()  { put "$1" old tarvin.exe; put "$1" packed setup.exe; }
setup_other_name()   { put "$1" old tarvin.exe; put "$1" packed setup.exe; put "$1" packed tvpatch.exe; }
setup_own_readonly() { setup_success "$1"; chmod a-w "$1/tvpatch.exe"; }
setup_payload()      { put "$1" old tarvin.exe; put "$1" "$PAYLOAD" tvpatch.exe; }
setup_faulty()       { put "$1" old tarvin.exe; put "$1" packed_faulty tvpatch.exe; }
# A disk with room for the two files but not for the new version beside them.
setup_full_disk() {
    local size=$(( ($(stat -c %s "$FIX/old") + $(stat -c %s "$FIX/packed") + 32768) / 4096 * 4096 ))
    local owner=""
    [ "$2" = dos ] && [ -n "$DOS_OWNER" ] && owner=",uid=65534,gid=65534"
    mount -t tmpfs -o "size=$size,mode=0755$owner" tmpfs "$1" || return
    MOUNTS+=("$1")
    setup_success "$1"
}

# ---- Scenarios -------------------------------------------------------------------

CR=$'\r'
NEW_FILES="tarvin.exe=new tvpatch.exe=packed"
OLD_FILES="tarvin.exe=old tvpatch.exe=packed"
scenario "success" setup_success "$CR$CR" 0 "$NEW_FILES"
scenario "success, input ends at once" setup_success "" 0 "$NEW_FILES"
scenario "success, a two-byte key code answers both waits" setup_success $'\0H' 0 "$NEW_FILES"
scenario "nothing found" setup_empty "$CR" 0 "tvpatch.exe=packed"
scenario "already upgraded" setup_upgraded "$CR" 0 "$NEW_FILES"
scenario "both names present" setup_both "$CR$CR" 0 "tarvin#.exe=old $NEW_FILES"
scenario "only tarvin#.exe" setup_second_only "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=short tvpatch.exe=packed"
scenario "right size, wrong header" setup_bad_header "$CR" 0 "tarvin.exe=oldbad tvpatch.exe=packed"
scenario "capital names" setup_capitals "$CR$CR" 0 "$NEW_FILES"
scenario "read-only target" setup_readonly "$CR" 0 "tarvin.exe=old ro tvpatch.exe=packed"
scenario "directory named tarvin.exe" setup_directory "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=dir tvpatch.exe=packed"
scenario "tvpatch.exe missing (program under another name)" setup_own_missing "$CR" 1 \
    "setup.exe=packed tarvin.exe=old" setup.exe
scenario "program under another name, tvpatch.exe present" setup_other_name "$CR$CR" 0 \
    "setup.exe=packed $NEW_FILES" setup.exe
scenario "own file read-only" setup_own_readonly "$CR" 1 "tarvin.exe=old tvpatch.exe=packed ro"
for PAYLOAD in truncated padded damaged wrongcrc bare; do
    scenario "payload: $PAYLOAD" setup_payload "$CR" 1 "tarvin.exe=old tvpatch.exe=$PAYLOAD"
done
PAYLOAD=notrailer scenario "payload: no trailer" setup_payload "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=notrailer"
scenario "break at the confirmation" setup_success $'\x03' 255 "$OLD_FILES"
scenario "break at the last wait" setup_success $'a\x03' 255 "$NEW_FILES"
if [ "$(id -u)" -eq 0 ]; then
    scenario "full disk" setup_full_disk "$CR$CR" 1 "$OLD_FILES"
    LOOSE[$case_no]=1
else
    echo "skipped: full disk (needs root for a small tmpfs)"
fi

# The listing of the fault seam: both halves make the same file operations
# in the same order.
same_listing() {
    local base="$WORK/c$1"
    tr -d '\r' <"$base/log" | grep '^seam ' >"$base/dos.seam"
    if ! cmp -s "$base/posix.err" "$base/dos.seam"; then
        fail "${NAME[$1]}" "operation lists differ:"
        diff "$base/posix.err" "$base/dos.seam" | head -20
    fi
}
scenario "fault seam listing" setup_faulty "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed_faulty" \
    tvpatch.exe faulty list same_listing
LISTING_CASE=$case_no
# How deep the DOS program's stack goes in a whole upgrade.
report_stack() {
    local line
    line=$(tr -d '\r' <"$WORK/c$1/log" | grep '^stack high-water ')
    [ -n "$line" ] || fail "${NAME[$1]}" "no stack report"
    echo "DOS program: $line"
}
scenario "stack high-water mark" setup_faulty "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed_faulty" \
    tvpatch.exe faulty "" report_stack

run_round 1
operations=$(grep -c '^seam ' "$WORK/c$LISTING_CASE/posix.err")

# ---- Injected faults: the same operation fails on both systems ------------------

# Whatever fails, the target is the old or the new version and nothing else
# is left; a killed run may leave its temp file, which the next run removes.
target_sound() {  # target_sound CASE
    local base="$WORK/c$1" side state stray
    for side in posix dos; do
        state=$(snapshot "$base/$side" | grep '^tarvin\.exe=' || true)
        case "$state" in
            tarvin.exe=old | tarvin.exe=new) ;;
            *) fail "${NAME[$1]}" "$side: target left as [$state]" ;;
        esac
        stray=$(snapshot "$base/$side" | grep -v -e '^tarvin\.exe=' -e '^tvpatch\.exe=packed_faulty$' || true)
        case "$stray" in
            "") ;;
            "temp="*) [ "$FAULT_MODE" = kill ] || fail "${NAME[$1]}" "$side: stray file [$stray]" ;;
            *) fail "${NAME[$1]}" "$side: stray file [$stray]" ;;
        esac
    done
}

KILLED=()
for FAULT_MODE in once full kill; do
    for n in $(seq 1 "$operations"); do
        scenario "fault $n:$FAULT_MODE" setup_faulty "$CR$CR" - - tvpatch.exe faulty "$n:$FAULT_MODE" target_sound
        [ "$FAULT_MODE" = kill ] && KILLED+=("$case_no")
    done
done
run_round 2

# After a kill, a normal run finishes the job and leaves no temp file.
for k in "${KILLED[@]}"; do
    case_no=$((case_no + 1))
    n=$case_no
    mkdir -p "$WORK/c$n"
    mv "$WORK/c$k/posix" "$WORK/c$k/dos" "$WORK/c$n/"
    printf '\r\r' >"$WORK/c$n/in"
    : >"$WORK/c$n/out"
    : >"$WORK/c$n/rc"
    NAME[$n]="after ${NAME[$k]}, a normal run"
    EXPECT_RC[$n]=0
    EXPECTED[$n]="tarvin.exe=new tvpatch.exe=packed_faulty"
    CHECK[$n]=""
    (cd "$WORK/c$n/posix" && cat "$WORK/c$n/in" | "$BUILD/driver/tvpatch_faulty" >"$WORK/c$n/posix.out" 2>/dev/null)
    echo $? >"$WORK/c$n/posix.rc"
    queue_dos "$n" tvpatch ""
done
run_round 3

# The stack: the fault-seam build reports its high-water mark at every way
# out, so the deepest run of all (a fatal error from deep inside the
# decoder, a break in a console write) is known. Interrupt handlers of the
# BIOS, DOS and resident programs run on the same stack, so a quarter of it
# stays in reserve. The listing run does not count: its lines are built on
# the stack, and only the tests ask for them.
deepest=0
stack_size=0
for log in "$WORK"/c*/log; do
    [ "$log" = "$WORK/c$LISTING_CASE/log" ] && continue
    line=$(tr -d '\r' <"$log" 2>/dev/null | grep '^stack high-water ' | tail -1)
    [ -n "$line" ] || continue
    read -r _ _ used _ size _ <<<"$line"
    [ "$used" -gt "$deepest" ] && deepest=$used
    stack_size=$size
done
echo "DOS program: deepest stack over all runs: $deepest of $stack_size bytes"
FAILED_NOW=0
[ "$stack_size" -gt 0 ] || fail "stack" "no run reported its stack"
[ $((deepest * 4)) -le $((stack_size * 3)) ] || fail "stack" "$deepest of $stack_size bytes leave less than a quarter for interrupts"
tally "stack leaves room for interrupts"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
