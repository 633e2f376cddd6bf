#!/usr/bin/env bash
# Runs the DOS upgrade program in DOSBox and the POSIX one side by side on
# the same scenarios, each in a fresh game directory of its own, and
# compares what they do: standard output byte for byte, exit code, and the
# files left in the directory (names compared without regard to case, as
# DOS sees them). Each scenario also states what both must have done. The
# scenarios that the wine suite runs too are in tests/lib/scenarios.sh.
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
#   driver/tvpatch_journal_faulty, tools/tvpack, tools/exeinfo,
#   tests/faults/tvfixture and dos/driver/tvpatch_faulty.exe (any build of
#   the project, e.g. build/ci)
# Needs dosbox, perl, cmp, md5sum; without dosbox it says so and ends with
# 77, CTest's code for a skipped test. Full disks are tests/dos/fat.sh's, on
# FAT images as DOS sees them.
# KEEP=1 keeps the scratch directory, VERBOSE=1 lists every passed case,
# DOS_SESSIONS=N sets how many DOSBox sessions run at once (default 6).
. "$(dirname "$0")/../lib/suite.sh"
. "$(dirname "$0")/../lib/dosbox.sh"
. "$(dirname "$0")/../lib/scenarios.sh"

suite_args 1 BUILD_DIR "$@"
BUILD=$(cd "$1" && pwd) || exit 2
suite_need_files "$BUILD/driver/tvpatch" "$BUILD/driver/tvpatch_faulty" "$BUILD/driver/tvpatch_journal_faulty" \
    "$BUILD/tools/tvpack" "$BUILD/tools/exeinfo" "$BUILD/dos/driver/tvpatch_faulty.exe" \
    "$BUILD/tests/faults/tvfixture"
suite_need_tools "the DOS program's side-by-side cases" dosbox
SESSIONS=${DOS_SESSIONS:-6}

suite_scratch dos
dosbox_conf "$WORK/dosbox.conf" max

# What tests/lib/scenarios.sh needs to know of this side.
NATIVE=$BUILD
OTHER=dos
OTHER_DIAG=log
FOLD_CASE=1
JOURNALED_PATH=1
CURSOR_KEY=$'\0H'  # as DOS gives a cursor key: 0, then its scan code

# ---- Fixtures ----------------------------------------------------------------

suite_fixtures
# A small version 1.6, for the runs that DOSBox is to be killed in at the
# journal's steps: slowed down, DOSBox still decodes it at once.
perl -e 'srand(4); print "MZ", map { "small line " . int(rand 1000) . "\r\n" } 1 .. 40;' >"$FIX/small"

TVPACK=$BUILD/tools/tvpack
EXEINFO=$BUILD/tools/exeinfo
suite_tvpack build --new "$FIX/new" -o "$FIX/packed"
suite_tvpack build --new "$FIX/new" -o "$FIX/packed_faulty" --stub "$BUILD/dos/driver/tvpatch_faulty.exe"
suite_tvpack build --new "$FIX/small" -o "$FIX/packed_small"
"$TVPACK" inspect "$FIX/packed" | grep -q '^program: the combined DOS and Windows upgrade program that tvpack carries$' ||
    { echo "tvpack build did not write the combined program" >&2; exit 2; }
make_patch_fixtures

# ---- Runs in DOSBox: queued, then run a round at a time --------------------------

# The queue of the current round: one entry per case, the lines of the
# batch file that runs it.
QUEUE=()
CASES=()      # numbers of the cases queued this round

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

# The other system's run of a scenario: the POSIX run has been made; this
# one waits for its round.
run_other() { queue_dos "$1" "${2%.exe}${ARGS:+ $ARGS}" "$3"; }

# Runs the queued DOS runs in $SESSIONS DOSBox sessions at once, then
# compares every case of the round.
run_round() {
    local round=$1 i s
    for ((s = 0; s < SESSIONS; s++)); do : >"$WORK/r${round}s$s.bat"; done
    for i in "${!QUEUE[@]}"; do
        s=$((i % SESSIONS))
        printf '%s\n' "${QUEUE[$i]}" | sed 's/$/\r/' >>"$WORK/r${round}s$s.bat"
    done
    dosbox_give "$WORK"/c* "$WORK"/*.bat
    for ((s = 0; s < SESSIONS; s++)); do
        [ -s "$WORK/r${round}s$s.bat" ] || continue
        printf 'EXIT\r\n' >>"$WORK/r${round}s$s.bat"
        env $(dosbox_env) timeout 600 \
            "${DOSBOX_AS_USER[@]}" dosbox -conf "$WORK/dosbox.conf" -c "mount c $WORK" -c "c:" \
            -c "R${round}S$s.BAT" >"$WORK/r${round}s$s.log" 2>&1 </dev/null &
    done
    wait
    for n in "${CASES[@]}"; do compare_case "$n"; done
    QUEUE=()
    CASES=()
}

# ---- Scenarios -------------------------------------------------------------------

common_scenarios

# The listing of the fault seam: both halves make the same file operations
# in the same order, on the journaled path. Names are compared without
# regard to case (DOS gives every entry its capitals) and with the id of
# the replacement's files masked, which each run draws anew. Every name the
# DOS program makes is a valid 8.3 name in FAT's capitals.
dos_listing() {
    local made
    same_listing "$1"
    made=$(tr -d '\r' <"$WORK/c$1/log" | awk '$3 == "FileCreateNew" { print $4 }')
    [ -n "$made" ] || fail "${NAME[$1]}" "the DOS program made no file"
    printf '%s\n' "$made" | grep -v -E '^[A-Z0-9_#$~!-]{1,8}(\.[A-Z0-9_#$~!-]{1,3})?$' |
        while read -r bad; do echo "FAIL ${NAME[$1]}: not an 8.3 name in capitals: $bad"; done | grep . &&
        FAILED_NOW=1
    return 0
}
scenario "fault seam listing" setup_faulty "$CR$CR" 0 "tarvin.exe=new tvpatch.exe=packed_faulty" \
    tvpatch.exe journal list dos_listing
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

# After a fault, the game file and our files as target_sound allows them
# (scenarios.sh). On DOS every file left has an 8.3 name in capitals, and so
# has the name that a journal holds.
dos_target_sound() {  # dos_target_sound CASE
    local entry
    target_sound "$1"
    for entry in "$WORK/c$1/dos"/*; do
        [ -e "$entry" ] || continue
        case ${entry##*/} in
            tvpatch.exe | tarvin.exe) ;;  # made by the test
            TV_?????.JNL)
                perl -e 'local $/; my $j = <STDIN>;
                         exit !(length($j) < 21 || $j =~ /\ATVJ[\x02\x03].{12}.([A-Z0-9_#]{1,8}(\.[A-Z0-9_#]{1,3})?).{4}\z/s)' \
                    <"$entry" ||
                    fail "${NAME[$1]}" "dos: the journal names no 8.3 name in capitals: $(cat -A "$entry")" ;;
            *) [[ ${entry##*/} =~ ^[A-Z0-9_#]{1,8}(\.[A-Z0-9_#]{1,3})?$ ]] ||
                   fail "${NAME[$1]}" "dos: not an 8.3 name in capitals: ${entry##*/}" ;;
        esac
    done
    return 0
}

SWEPT=()
for mode in once full break kill; do
    for n in $(seq 1 "$operations"); do
        scenario "fault $n:$mode" setup_faulty "$CR$CR" - - tvpatch.exe journal "$n:$mode" dos_target_sound
        [ "$mode" = kill ] && LEFT[$case_no]=1
        SWEPT+=("$case_no")
    done
done

# ---- DOSBox itself killed in the middle of an upgrade -----------------------------

# Each in a DOSBox of its own, with the DOS program that tvpack carries,
# killed with SIGKILL when its trigger first holds in the game directory:
# the new file has grown to a given size, the journal's begun record has
# been written, its commit record has, the game file's first bytes have
# changed (the copy into it), or the journal with its commit record stands
# alone (the new file gone). What DOSBox had not handed to the
# host's kernel is lost, as a power cut loses it. The decode runs at a
# 386's speed (cycles=3000); the replacement's steps, well under a
# millisecond apart there, in a DOSBox slowed to a fiftieth of that or
# less, with the small version. These run beside round 2.
sed 's/^cycles=max$/cycles=3000/' "$WORK/dosbox.conf" >"$WORK/386.conf"
sed 's/^cycles=max$/cycles=60/' "$WORK/dosbox.conf" >"$WORK/slow.conf"
# The new file's removal and the journal's are a few dozen instructions apart.
sed 's/^cycles=max$/cycles=15/' "$WORK/dosbox.conf" >"$WORK/slower.conf"
# watch_and_kill DIR TRIGGER PID: kills PID when TRIGGER (size:N, begun:,
# commit:, copy: or alone:) holds in DIR; prints what it did.
watch_and_kill() {
    perl -e '
        my ($dir, $trigger, $pid, $old) = @ARGV;
        my ($kind, $arg) = split /:/, $trigger;
        open(my $o, "<", $old) or die; binmode $o; read($o, my $oldHead, 16); close $o;
        sub ended { open(my $s, "<", "/proc/$pid/stat") or return 1; my @f = split / /, <$s>; return $f[2] eq "Z"; }
        sub head { open(my $f, "<", $_[0]) or return ""; binmode $f; read($f, my $h, 16); close $f; return $h // ""; }
        sub record { my ($tag) = @_; grep({ /\.JNL$/i && (-s "$dir/$_" // 0) >= 21 && substr(head("$dir/$_"), 0, 4) eq $tag } @_[1 .. $#_]) }
        for (my $t = 0; $t < 200000; ++$t) {
            opendir(my $d, $dir) or last;
            my @all = readdir $d;
            closedir $d;
            my @ours = grep { /^TV_[A-Z0-9]{5}\.(TMP|JNL|NEW|OLD)$/i } @all;
            my ($game) = grep { /^tarvin\.exe$/i } @all;
            my $hit = $kind eq "size"  ? grep({ /\.NEW$/i && (-s "$dir/$_" // 0) >= $arg } @ours)
                    : $kind eq "begun" ? record("TVJ\x03", @ours)
                    : $kind eq "commit" ? record("TVJ\x02", @ours)
                    : $kind eq "copy"  ? defined $game && head("$dir/$game") ne $oldHead
                    : $kind eq "alone" ? record("TVJ\x02", @ours) && !grep({ /\.NEW$/i } @ours)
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
    dosbox_give "$base" "$WORK/k$n.bat"
    env $(dosbox_env) "${DOSBOX_AS_USER[@]}" \
        dosbox -conf "$WORK/$3" -c "mount c $WORK" -c "c:" -c "K$n.BAT" >"$base/dosbox.log" 2>&1 </dev/null &
    # The watcher, not the shell, sees it end; the shell would announce the kill.
    local pid=$!
    disown "$pid"
    watch_and_kill "$base/dos" "$4" "$pid" >"$base/killed" &
    NAME[$n]="DOSBox killed: $1"
    OTHER_ONLY[$n]=1
    PATCH_OF[$n]=$2
    DOSBOX_KILLED+=("$n")
}
DOSBOX_KILLED=()
declare -A PATCH_OF
dosbox_killed "while the new version is decoded" packed 386.conf size:65536
dosbox_killed "once the journal's begun record is written" packed_small slow.conf begun:
dosbox_killed "at the commit point" packed_small slow.conf commit:
dosbox_killed "while the new file is copied into the game file" packed_small slow.conf copy:
dosbox_killed "with the journal alone, the new file removed" packed_small slower.conf alone:
run_round 2

# ---- The next run after an interruption --------------------------------------------

reruns=0
journals_found=0
partial_found=0
for k in "${SWEPT[@]}"; do
    [ -n "${LEFT[$k]:-}" ] || continue
    reruns=$((reruns + 1))
    ls "$WORK/c$k/dos" | grep -q -i '\.JNL$' && journals_found=$((journals_found + 1))
    [ -n "${PARTIAL[$k]:-}" ] && partial_found=$((partial_found + 1))
    rerun "$k" "$BUILD/driver/tvpatch_journal_faulty" "tarvin.exe=new tvpatch.exe=packed_faulty$(proofless_left "$k")"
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

# A DOS before 3.1 is refused with one line before anything is touched;
# 3.1 itself is enough. The DOS run only, under the version set for it.
dos_version_case() {  # dos_version_case NAME "MAJOR MINOR" INPUT EXPECT_RC EXPECTED [CHECK]
    new_case "$1" "$4" "$5" "${6:-}"
    local n=$case_no base="$WORK/c$case_no"
    setup_success "$base/dos"
    printf '%s' "$3" >"$base/in"
    OTHER_ONLY[$n]=1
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
