#!/usr/bin/env bash
# Runs the DOS upgrade program in DOSBox and the POSIX one side by side on
# the same scenarios, each in a fresh game directory of its own, and
# compares what they do: standard output byte for byte, exit code, and the
# files left in the directory (names compared without regard to case, as
# DOS sees them). Each scenario also states what both must have done.
#
# The DOS program is "tvpatch.exe" exactly as `tvpack build` makes it: the
# DOS program that tvpack carries combined with its Windows program, the
# payload and the check trailer. For
# the injected faults it is the fault-seam build of the DOS program with
# the same payload. DOSBox emulates a 386 (cputype=386), runs headless, and
# many runs share one DOSBox session: a batch file runs them one after the
# other and notes each exit code. As root, DOSBox runs as the user nobody,
# so that a file without write permission is read-only to DOS too.
#
# DOS cannot rename over a name, so its program replaces the game file by
# the journaled path: a new file, a journal, a copy into the game file in
# place. The POSIX twin is the normal program (the atomic path) where only
# the outcome counts, and the journaled test build where the steps do: the
# operation listing, a fault at every operation, a kill at every operation
# and the rerun after it, journals left by a killed run. Last, DOSBox itself
# is killed in the middle of upgrades, and a rerun must make the game file
# the new version and leave nothing else behind.
#
# Usage: tests/dos/run.sh BUILD_DIR
#   BUILD_DIR holds driver/tvpatch, driver/tvpatch_faulty,
#   driver/tvpatch_journal_faulty, tools/tvpack, tests/faults/tvfixture and
#   dos/driver/tvpatch_faulty.exe (any build of the project, e.g. build/ci)
# Needs dosbox, perl, cmp, md5sum. Full disks are tests/dos/fat.sh's, on FAT
# images as DOS sees them.
# KEEP=1 keeps the scratch directory, VERBOSE=1 lists every passed case,
# DOS_SESSIONS=N sets how many DOSBox sessions run at once (default 6).
set -u
export LC_ALL=C
. "$(dirname "$0")/../lib/side_by_side.sh"
. "$(dirname "$0")/../lib/dosbox.sh"

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
for f in "$BUILD/driver/tvpatch" "$BUILD/driver/tvpatch_faulty" "$BUILD/driver/tvpatch_journal_faulty" \
         "$BUILD/tools/tvpack" "$BUILD/dos/driver/tvpatch_faulty.exe" "$BUILD/tests/faults/tvfixture"; do
    if [ ! -f "$f" ]; then
        echo "missing: $f" >&2
        exit 2
    fi
done
command -v dosbox >/dev/null || { echo "dosbox not found" >&2; exit 2; }
SESSIONS=${DOS_SESSIONS:-6}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvpatch-dos.XXXXXX") || exit 2
chmod 755 "$WORK"
cleanup() {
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
dosbox_conf "$WORK/dosbox.conf" max

# ---- Fixtures ----------------------------------------------------------------

FIX="$WORK/fix"
mkdir -p "$FIX"
make_game_fixtures "$FIX"
# A small version 1.6, for the runs that DOSBox is to be killed in at the
# journal's steps: slowed down, DOSBox still decodes it at once.
perl -e 'srand(4); print "MZ", map { "small line " . int(rand 1000) . "\r\n" } 1 .. 40;' >"$FIX/small"
# A copy into the game file cut short: the new version's first half over
# the old one.
{ head -c 80112 "$FIX/new"; tail -c +80113 "$FIX/old"; } >"$FIX/half"

TVPACK=$BUILD/tools/tvpack
EXEINFO=$BUILD/tools/exeinfo
"$TVPACK" build --new "$FIX/new" -o "$FIX/packed" >"$WORK/pack.log" 2>&1 &&
    "$TVPACK" build --new "$FIX/new" -o "$FIX/packed_faulty" --stub "$BUILD/dos/driver/tvpatch_faulty.exe" \
        >>"$WORK/pack.log" 2>&1 &&
    "$TVPACK" build --new "$FIX/small" -o "$FIX/packed_small" >>"$WORK/pack.log" 2>&1 ||
    { cat "$WORK/pack.log" >&2; exit 2; }
"$TVPACK" inspect "$FIX/packed" | grep -q '^program: the combined DOS and Windows upgrade program that tvpack carries$' ||
    { echo "tvpack build did not write the combined program" >&2; exit 2; }

PAYLOAD_AT=$(stub_length "$FIX/packed")
PACKED_SIZE=$(stat -c %s "$FIX/packed")
head -c "$PAYLOAD_AT" "$FIX/packed" >"$FIX/bare"
head -c $((PACKED_SIZE - 5000)) "$FIX/packed" >"$FIX/truncated"
{ cat "$FIX/packed"; printf 'padding'; } >"$FIX/padded"
head -c $((PACKED_SIZE - 16)) "$FIX/packed" >"$FIX/notrailer"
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
    for f in old new small half oldbad short other packed packed_faulty packed_small bare truncated padded notrailer \
             damaged wrongcrc; do
        if cmp -s "$1" "$FIX/$f"; then echo "$f"; return; fi
    done
    echo "md5:$(md5sum <"$1" | cut -c1-12)"
}

# A CRC-32 in perl, for reading journals back.
CRC32_PERL='sub crc32 { my $c = 0xFFFFFFFF; for my $b (unpack "C*", $_[0]) { $c ^= $b;
                 $c = $c & 1 ? ($c >> 1) ^ 0xEDB88320 : $c >> 1 for 1 .. 8; } return $c ^ 0xFFFFFFFF; }'
# What a journal says: the name it replaces, in lower case, when it is
# whole; "earlier:" and the name for one of the format that renamed the game
# file aside; else "damaged".
journal_of() {
    perl -e "$CRC32_PERL"'
        local $/; my $j = <STDIN>;
        if (length($j) > 17 && substr($j, 0, 4) eq "TVJ\x02") {
            my $n = ord(substr($j, 16, 1));
            if (length($j) == 21 + $n && unpack("V", substr($j, 17 + $n)) == crc32(substr($j, 0, 17 + $n))) {
                print "names:", lc substr($j, 17, $n); exit;
            }
        }
        if ($j =~ /\ATVJ\x01(.)(.*)\z/s && ord($1) == length($2)) { print "earlier:", lc $2; exit }
        print "damaged"' <"$1"
}

# One line per entry: the name in lower case (the replacement's own files,
# whatever their id, as "temp", "journal", "journal.new" and "journal.old"),
# kind or content, and "ro" for a file that grants write to nobody.
snapshot() {
    local dir=$1 entry name ro
    for entry in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$entry" ] || continue
        name=$(printf '%s' "${entry##*/}" | tr 'A-Z' 'a-z')
        if [[ $name =~ ^tv_[a-z0-9]{5}\.(tmp|jnl|new|old)$ ]]; then
            case ${BASH_REMATCH[1]} in
                tmp) name=temp ;;
                jnl) echo "journal=$(journal_of "$entry")"; continue ;;
                *) name=journal.${BASH_REMATCH[1]} ;;
            esac
        fi
        if [ -d "$entry" ]; then echo "$name=dir"; continue; fi
        ro=""
        [ "$(stat -c %A "$entry" | tr -cd w)" = "" ] && ro=" ro"
        echo "$name=$(content_of "$entry")$ro"
    done | sort
}


# The queue of the current round: one line per case, its number, and the
# lines of the batch file that runs it.
QUEUE=()
CASES=()      # numbers of the cases queued this round
declare -A NAME EXPECT_RC EXPECTED CHECK DOS_ONLY PARTIAL LEFT PATCH_OF
case_no=0

# scenario NAME SETUP INPUT EXPECT_RC "EXPECTED FILES" [PROGRAM] [VARIANT] [FAULT] [CHECK]
#   SETUP      a function that fills the directory given as its argument
#   INPUT      the keys (bytes) on standard input, then its end
#   EXPECT_RC  the exit code both must give; "-" for no expectation
#   EXPECTED   the sorted snapshot lines, space separated; "-" for none
#   PROGRAM    the name under which the DOS program is started
#   VARIANT    normal; faulty (the fault-injecting seam, both halves); or
#              journal (the same, the POSIX twin on the journaled path)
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
    [ "$variant" = journal ] && native="$BUILD/driver/tvpatch_journal_faulty"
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


compare_case() {
    local n=$1
    local base="$WORK/c$n"
    local name=${NAME[$n]} expect_rc=${EXPECT_RC[$n]} expected=${EXPECTED[$n]}
    local prc drc ps ds
    drc=$(tr -d '\r\n' <"$base/rc")
    FAILED_NOW=0
    [ -n "$drc" ] || fail "$name" "the DOS run did not end (no exit code)"
    if [ -n "${DOS_ONLY[$n]:-}" ]; then
        # No twin: only what the DOS run must have done.
        [ "$expect_rc" = "-" ] || [ "$drc" = "$expect_rc" ] || fail "$name" "dos exit code $drc, expected $expect_rc"
        ds=$(snapshot "$base/dos" | tr '\n' ' ' | sed 's/ $//')
        [ "$expected" = "-" ] || [ "$ds" = "$expected" ] || fail "$name" "dos files [$ds], expected [$expected]"
        [ -n "${CHECK[$n]:-}" ] && "${CHECK[$n]}" "$n"
        tally "$name"
        return
    fi
    prc=$(cat "$base/posix.rc")
    if ! cmp -s "$base/posix.out" "$base/out"; then
        fail "$name" "standard output differs, $(cmp "$base/posix.out" "$base/out" 2>&1 | sed 's/.*: //')"
        echo "  posix ends: $(tail -c 120 "$base/posix.out" | cat -A)"
        echo "  dos ends:   $(tail -c 120 "$base/out" | cat -A)"
    fi
    [ "$prc" = "$drc" ] || fail "$name" "exit codes differ: posix $prc, dos $drc"
    [ "$expect_rc" = "-" ] || [ "$prc" = "$expect_rc" ] || fail "$name" "posix exit code $prc, expected $expect_rc"
    [ "$expect_rc" = "-" ] || [ "$drc" = "$expect_rc" ] || fail "$name" "dos exit code $drc, expected $expect_rc"
    ps=$(snapshot "$base/posix" | tr '\n' ' ' | sed 's/ $//')
    ds=$(snapshot "$base/dos" | tr '\n' ' ' | sed 's/ $//')
    [ "$ps" = "$ds" ] || fail "$name" "files differ: posix [$ps], dos [$ds]"
    [ "$expected" = "-" ] || [ "$ps" = "$expected" ] || fail "$name" "posix files [$ps], expected [$expected]"
    [ "$expected" = "-" ] || [ "$ds" = "$expected" ] || fail "$name" "dos files [$ds], expected [$expected]"
    [ -n "${CHECK[$n]:-}" ] && "${CHECK[$n]}" "$n"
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
# Only ever read, so a copy on read-only media upgrades too.
scenario "own file read-only" setup_own_readonly "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed ro"
for PAYLOAD in truncated padded damaged wrongcrc bare; do
    scenario "payload: $PAYLOAD" setup_payload "$CR" 1 "tarvin.exe=old tvpatch.exe=$PAYLOAD"
done
PAYLOAD=notrailer scenario "payload: no trailer" setup_payload "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=notrailer"
scenario "break at the confirmation" setup_success $'\x03' 255 "$OLD_FILES"
scenario "break at the last wait" setup_success $'a\x03' 255 "$NEW_FILES"

# The listing of the fault seam: both halves make the same file operations
# in the same order, on the journaled path. Names are compared without
# regard to case (DOS gives every entry its capitals) and with the id of
# the replacement's files masked, which each run draws anew. Every name the
# DOS program makes, by creating or renaming, is a valid 8.3 name in FAT's
# capitals.
masked_listing() { tr -d '\r' <"$1" | grep '^seam ' | sed -E 's/TV_[A-Za-z0-9]{5}/TV_id/' | tr 'a-z' 'A-Z'; }
same_listing() {
    local base="$WORK/c$1" made
    masked_listing "$base/log" >"$base/dos.seam"
    if ! cmp -s <(masked_listing "$base/posix.err") "$base/dos.seam"; then
        fail "${NAME[$1]}" "operation lists differ:"
        diff <(masked_listing "$base/posix.err") "$base/dos.seam" | head -20
    fi
    made=$(tr -d '\r' <"$base/log" | awk '$3 == "FileCreateNew" || $3 == "FileRename" { print $4 }')
    [ -n "$made" ] || fail "${NAME[$1]}" "the DOS program made no file"
    printf '%s\n' "$made" | grep -v -E '^[A-Z0-9_#$~!-]{1,8}(\.[A-Z0-9_#$~!-]{1,3})?$' |
        while read -r bad; do echo "FAIL ${NAME[$1]}: not an 8.3 name in capitals: $bad"; done | grep . &&
        FAILED_NOW=1
    return 0
}
scenario "fault seam listing" setup_faulty "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed_faulty" \
    tvpatch.exe journal list same_listing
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

# After a fault at any operation, or a kill just before it, the game file is
# the old or the new version, or, once the journal is written, anything
# beside the journal and the new file that let the next run finish the copy.
# Of our own files only these stay (after a kill also a new file without a
# journal, or with one cut short). On DOS every file left has an 8.3 name in
# capitals, and so has the name that a journal holds.
target_sound() {  # target_sound CASE
    local base="$WORK/c$1" side snap state line entry committed
    for side in posix dos; do
        snap=$(snapshot "$base/$side")
        committed=""
        grep -q '^journal=names:tarvin\.exe$' <<<"$snap" && grep -q '^journal\.new=new$' <<<"$snap" && committed=1
        state=$(grep '^tarvin\.exe=' <<<"$snap" || true)
        case "$state" in
            tarvin.exe=old | tarvin.exe=new) ;;
            *) if [ -n "$committed" ]; then
                   PARTIAL[$1]=1
               else
                   fail "${NAME[$1]}" "$side: target left as [$state] without the journal and new file to finish it [$snap]"
               fi ;;
        esac
        while read -r line; do
            case "$line" in
                "" | tarvin.exe=* | tvpatch.exe=packed_faulty | journal=names:tarvin.exe) ;;
                journal.new=new)
                    grep -q '^journal=' <<<"$snap" || [ "$FAULT_MODE" = kill ] ||
                        fail "${NAME[$1]}" "$side: $line without its journal" ;;
                journal=damaged | journal.new=*)
                    [ "$FAULT_MODE" = kill ] || fail "${NAME[$1]}" "$side: [$line] left by a run that was not killed" ;;
                *) fail "${NAME[$1]}" "$side: stray file [$line]" ;;
            esac
        done <<<"$snap"
    done
    for entry in "$base/dos"/*; do
        [ -e "$entry" ] || continue
        case ${entry##*/} in
            tvpatch.exe | tarvin.exe) ;;  # made by the test
            TV_?????.JNL)
                perl -e 'local $/; my $j = <STDIN>;
                         exit !(length($j) < 21 || $j =~ /\ATVJ\x02.{12}.([A-Z0-9_#]{1,8}(\.[A-Z0-9_#]{1,3})?).{4}\z/s)' \
                    <"$entry" ||
                    fail "${NAME[$1]}" "dos: the journal names no 8.3 name in capitals: $(cat -A "$entry")" ;;
            *) [[ ${entry##*/} =~ ^[A-Z0-9_#]{1,8}(\.[A-Z0-9_#]{1,3})?$ ]] ||
                   fail "${NAME[$1]}" "dos: not an 8.3 name in capitals: ${entry##*/}" ;;
        esac
    done
    # Anything of ours left, or a target written in part: the next run has
    # work to do.
    grep -q -v -e '^tarvin\.exe=' -e '^tvpatch\.exe=' <<<"$(snapshot "$base/posix"; snapshot "$base/dos")" && LEFT[$1]=1
    [ -n "${PARTIAL[$1]:-}" ] && LEFT[$1]=1
    return 0
}

SWEPT=()
for FAULT_MODE in once full kill; do
    for n in $(seq 1 "$operations"); do
        scenario "fault $n:$FAULT_MODE" setup_faulty "$CR$CR" - - tvpatch.exe journal "$n:$FAULT_MODE" target_sound
        [ "$FAULT_MODE" = kill ] && LEFT[$case_no]=1
        SWEPT+=("$case_no")
    done
done

# ---- DOSBox itself killed in the middle of an upgrade -----------------------------

# Each in a DOSBox of its own, with the DOS program that tvpack carries,
# killed with SIGKILL when its trigger first holds in the game directory:
# the new file has grown to a given size, the journal has appeared, the
# game file's first bytes have changed (the copy into it), or the journal
# stands alone (the new file gone). What DOSBox had not handed to the
# host's kernel is lost, as a power cut loses it. The decode runs at a
# 386's speed (cycles=3000); the replacement's steps, well under a
# millisecond apart there, in a DOSBox slowed to a fiftieth of that or
# less, with the small version. These run beside round 2.
sed 's/^cycles=max$/cycles=3000/' "$WORK/dosbox.conf" >"$WORK/386.conf"
sed 's/^cycles=max$/cycles=60/' "$WORK/dosbox.conf" >"$WORK/slow.conf"
# The new file's removal and the journal's are a few dozen instructions apart.
sed 's/^cycles=max$/cycles=15/' "$WORK/dosbox.conf" >"$WORK/slower.conf"
# watch_and_kill DIR TRIGGER PID: kills PID when TRIGGER (size:N, file:EXT,
# copy: or alone:) holds in DIR; prints what it did.
watch_and_kill() {
    perl -e '
        my ($dir, $trigger, $pid, $old) = @ARGV;
        my ($kind, $arg) = split /:/, $trigger;
        open(my $o, "<", $old) or die; binmode $o; read($o, my $oldHead, 16); close $o;
        sub ended { open(my $s, "<", "/proc/$pid/stat") or return 1; my @f = split / /, <$s>; return $f[2] eq "Z"; }
        sub head { open(my $f, "<", $_[0]) or return ""; binmode $f; read($f, my $h, 16); close $f; return $h // ""; }
        for (my $t = 0; $t < 200000; ++$t) {
            opendir(my $d, $dir) or last;
            my @all = readdir $d;
            closedir $d;
            my @ours = grep { /^TV_[A-Z0-9]{5}\.(TMP|JNL|NEW|OLD)$/i } @all;
            my ($game) = grep { /^tarvin\.exe$/i } @all;
            my $hit = $kind eq "size"  ? grep({ /\.NEW$/i && (-s "$dir/$_" // 0) >= $arg } @ours)
                    : $kind eq "file"  ? grep({ /\.\Q$arg\E$/i } @ours)
                    : $kind eq "copy"  ? defined $game && head("$dir/$game") ne $oldHead
                    : $kind eq "alone" ? grep({ /\.JNL$/i } @ours) && !grep({ /\.NEW$/i } @ours)
                    : die "no trigger $kind";
            if ($hit) { kill "KILL", $pid; print "killed"; exit 0; }
            if (ended()) { print "ended before the trigger"; exit 0; }
            select(undef, undef, undef, 0.0003);
        }
        kill "KILL", $pid;
        print "killed at the time limit";' "$@" "$FIX/old"
}
dosbox_killed() {  # dosbox_killed NAME PATCH CONF TRIGGER
    case_no=$((case_no + 1))
    local n=$case_no base="$WORK/c$case_no"
    mkdir -p "$base/dos"
    put "$base/dos" old tarvin.exe
    put "$base/dos" "$2" tvpatch.exe
    printf '\r\r' >"$base/in"
    printf 'CD \\C%s\\DOS\r\ntvpatch < \\C%s\\IN > \\C%s\\KILLED.OUT\r\nEXIT\r\n' "$n" "$n" "$n" >"$WORK/k$n.bat"
    [ -n "$DOS_OWNER" ] && chown -R "$DOS_OWNER" "$base" "$WORK/k$n.bat"
    HOME=$WORK/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "${AS_USER[@]}" \
        dosbox -conf "$WORK/$3" -c "mount c $WORK" -c "c:" -c "K$n.BAT" >"$base/dosbox.log" 2>&1 </dev/null &
    # The watcher, not the shell, sees it end; the shell would announce the kill.
    local pid=$!
    disown "$pid"
    watch_and_kill "$base/dos" "$4" "$pid" >"$base/killed" &
    NAME[$n]="DOSBox killed: $1"
    DOS_ONLY[$n]=1
    PATCH_OF[$n]=$2
    DOSBOX_KILLED+=("$n")
}
DOSBOX_KILLED=()
dosbox_killed "while the new version is decoded" packed 386.conf size:65536
dosbox_killed "once the journal appears" packed_small slow.conf file:JNL
dosbox_killed "while the new file is copied into the game file" packed_small slow.conf copy:
dosbox_killed "with the journal alone, the new file removed" packed_small slower.conf alone:
run_round 2

# ---- The next run after an interruption --------------------------------------------

# rerun CASE PROGRAM EXPECTED: a normal run in the directories that case
# CASE left, with no fault; it must leave the new version and nothing else.
rerun() {
    local k=$1 program=$2
    case_no=$((case_no + 1))
    local n=$case_no
    mkdir -p "$WORK/c$n"
    mv "$WORK/c$k/dos" "$WORK/c$n/"
    if [ -d "$WORK/c$k/posix" ]; then mv "$WORK/c$k/posix" "$WORK/c$n/"; else mkdir "$WORK/c$n/posix"; fi
    printf '\r\r' >"$WORK/c$n/in"
    : >"$WORK/c$n/out"
    : >"$WORK/c$n/rc"
    NAME[$n]="after ${NAME[$k]}, a normal run"
    EXPECT_RC[$n]=0
    EXPECTED[$n]=$3
    CHECK[$n]=""
    DOS_ONLY[$n]=${DOS_ONLY[$k]:-}
    if [ -z "${DOS_ONLY[$n]}" ]; then
        (cd "$WORK/c$n/posix" && cat "$WORK/c$n/in" | "$program" >"$WORK/c$n/posix.out" 2>/dev/null)
        echo $? >"$WORK/c$n/posix.rc"
    fi
    queue_dos "$n" tvpatch ""
}
reruns=0
journals_found=0
partial_found=0
for k in "${SWEPT[@]}"; do
    [ -n "${LEFT[$k]:-}" ] || continue
    reruns=$((reruns + 1))
    ls "$WORK/c$k/dos" | grep -q -i '\.JNL$' && journals_found=$((journals_found + 1))
    [ -n "${PARTIAL[$k]:-}" ] && partial_found=$((partial_found + 1))
    rerun "$k" "$BUILD/driver/tvpatch_journal_faulty" "tarvin.exe=new tvpatch.exe=packed_faulty"
done
KILL_STATES=()
for k in "${DOSBOX_KILLED[@]}"; do
    state=$(snapshot "$WORK/c$k/dos" | grep -v '^tvpatch\.exe=' | sed 's/=names:tarvin.exe//' | tr '\n' ' ')
    KILL_STATES+=("${NAME[$k]#DOSBox killed: }: $(cat "$WORK/c$k/killed"), left [${state% }]")
    if [ "${PATCH_OF[$k]}" = packed ]; then
        rerun "$k" - "tarvin.exe=new tvpatch.exe=packed"
    else
        rerun "$k" - "tarvin.exe=small tvpatch.exe=packed_small"
    fi
done

# ---- Journals as a killed run leaves them, made by hand ----------------------------

# The states that the recovery at the start of a run finishes or undoes,
# each as a run killed at that step would leave it (the journal names the
# game file; "TV_ABCDE" is the id of that run's files), then the run itself;
# and journals that it must leave alone.
journal_file() {  # journal_file FILE NAME CONTENTS: a whole journal that names NAME, for the fixture CONTENTS
    "$BUILD/tests/faults/tvfixture" journal "$1" "$2" "$FIX/$3"
}
setup_committed()     { setup_success "$1"; journal_file "$1/TV_ABCDE.JNL" TARVIN.EXE new; put "$1" new TV_ABCDE.NEW; }
setup_written_part()  { setup_committed "$1"; put "$1" half tarvin.exe; }
# As the POSIX program writes it: the name in its own spelling.
setup_posix_journal() { setup_written_part "$1"; journal_file "$1/TV_ABCDE.JNL" tarvin.exe new; }
setup_journal_alone() { setup_upgraded "$1"; journal_file "$1/TV_ABCDE.JNL" TARVIN.EXE new; }
setup_journal_cut()   { setup_committed "$1"; head -c 20 "$1/TV_ABCDE.JNL" >"$1/TV_ABCDE.JNL.cut";
                        mv "$1/TV_ABCDE.JNL.cut" "$1/TV_ABCDE.JNL"; }
setup_new_alone()     { setup_success "$1"; put "$1" new TV_ABCDE.NEW; }
setup_second_name() {
    put "$1" short tarvin.exe
    put "$1" half 'tarvin#.exe'
    put "$1" packed tvpatch.exe
    journal_file "$1/TV_ABCDE.JNL" 'TARVIN#.EXE' new
    put "$1" new TV_ABCDE.NEW
}
# A journal that names a file outside the directory explains nothing: its
# files are left alone, and the upgrade goes on beside them. So is one of
# the format that renamed the game file aside, whose files stay for the
# user.
setup_foreign_journal() { setup_success "$1"; journal_file "$1/TV_ABCDE.JNL" '..\TARVIN.EXE' new; put "$1" new TV_ABCDE.NEW; }
setup_earlier_format() {
    put "$1" packed tvpatch.exe
    perl -e 'print "TVJ\x01\x0ATARVIN.EXE"' >"$1/TV_ABCDE.JNL"
    put "$1" old TV_ABCDE.OLD
}
scenario "journal, target untouched (copied)" setup_committed "$CR" 0 "$NEW_FILES"
scenario "journal, target written in part (copied again)" setup_written_part "$CR" 0 "$NEW_FILES"
scenario "journal as the POSIX program writes it" setup_posix_journal "$CR" 0 "$NEW_FILES"
scenario "journal alone, copy done" setup_journal_alone "$CR" 0 "$NEW_FILES"
scenario "journal cut short (rolled back)" setup_journal_cut "$CR$CR" 0 "$NEW_FILES"
scenario "new file without a journal (removed)" setup_new_alone "$CR$CR" 0 "$NEW_FILES"
scenario "journal of tarvin#.exe" setup_second_name "$CR" 0 "tarvin#.exe=new tarvin.exe=short tvpatch.exe=packed"
scenario "journal naming another directory" setup_foreign_journal "$CR$CR" 0 \
    "journal.new=new journal=names:..\\tarvin.exe $NEW_FILES"
scenario "journal of the earlier format (left alone)" setup_earlier_format "$CR" 0 \
    "journal.old=old journal=earlier:tarvin.exe tvpatch.exe=packed"
# A DOS before 3.1 is refused with one line before anything is touched;
# 3.1 itself is enough. The DOS run only, under the version set for it.
dos_version_case() {  # dos_version_case NAME "MAJOR MINOR" INPUT EXPECT_RC EXPECTED [CHECK]
    case_no=$((case_no + 1))
    local n=$case_no base="$WORK/c$case_no"
    mkdir -p "$base/dos"
    setup_success "$base/dos"
    printf '%s' "$3" >"$base/in"
    : >"$base/out"
    : >"$base/rc"
    NAME[$n]=$1
    EXPECT_RC[$n]=$4
    EXPECTED[$n]=$5
    CHECK[$n]=${6:-}
    DOS_ONLY[$n]=1
    queue_dos "$n" tvpatch ""
    local last=$((${#QUEUE[@]} - 1))
    QUEUE[$last]="VER SET $2
${QUEUE[$last]}
VER SET 5 0"
}
refusal_only() {
    printf '! This program needs DOS 3.1 or later\r\n' | cmp -s - "$WORK/c$1/out" ||
        fail "${NAME[$1]}" "output [$(cat -A "$WORK/c$1/out")]"
}
dos_version_case "DOS 3.0 refused" "3 0" "$CR$CR" 1 "$OLD_FILES" refusal_only
dos_version_case "DOS 3.1 upgraded" "3 10" "$CR$CR" 0 "$NEW_FILES"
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

echo "DOS program: a fault at each of its $operations operations, once and as a full disk; a kill before each;"
echo "  $reruns reruns after them, $journals_found of which found a journal to finish or undo," \
     "$partial_found with the game file written in part"
echo "DOSBox killed mid-upgrade, then a rerun:"
printf '  %s\n' "${KILL_STATES[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
