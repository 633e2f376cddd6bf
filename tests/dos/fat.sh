#!/usr/bin/env bash
# Runs the DOS upgrade program in DOSBox on real FAT file systems: a FAT12
# floppy and a FAT16 hard disk, disk images that DOSBox mounts with its own
# FAT driver (imgmount), as DOS sees a floppy, a hard disk or other media.
# Images are made with mkfs.fat, filled and read from the host with mtools
# and checked with fsck.fat -n after every run.
#
#   * Full disks: a table of free space, from none to just enough for all
#     that the replacement writes. Short of that, the run must end with
#     "! Error writing output file" and exit code 1, the game file old, no
#     file of ours left; with enough, the upgrade succeeds.
#   * Attributes: a read-only game file is no target; a hidden or system
#     one is upgraded and keeps its attributes.
#   * Kills: DOSBox is killed (SIGKILL) at each step of the replacement.
#     The fault-seam build of the program stands still before the chosen
#     operation and says so in a file on the host drive, and the test then
#     kills DOSBox: what its FAT driver had not yet written to the image is
#     lost, as in a power cut. One more kill comes in the middle of the
#     plain program's decode, once the host sees a third of the new
#     version's clusters taken. After each, a run that breaks at its
#     first key wait shows what recovery made of the game file: the old
#     version while the journal had not been begun, the new one once the
#     game file itself had been touched, one of the two in between.
# After every run the image holds no file of ours and fsck.fat finds
# nothing; after a kill, only clusters that DOSBox had allocated and not
# yet put into a directory entry are let pass (lost clusters), which a
# power cut leaves on any FAT disk.
#
# Usage: tests/dos/fat.sh BUILD_DIR
#   BUILD_DIR holds driver/tvpatch, tools/tvpack, dos/driver/tvpatch_faulty.exe
# Needs dosbox, mkfs.fat and fsck.fat (dosfstools), mtools, perl; without
# them it says so and ends with 77, CTest's code for a skipped test. Every
# case is listed with its result (VERBOSE= lists only the failures). KEEP=1
# keeps the scratch directory, DOS_SESSIONS=N sets how many DOSBox sessions
# run at once (default 6).
set -u
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/side_by_side.sh"
. "$HERE/../lib/dosbox.sh"
. "$HERE/../lib/fat_image.sh"

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
for f in "$BUILD/driver/tvpatch" "$BUILD/tools/tvpack" "$BUILD/dos/driver/tvpatch_faulty.exe"; do
    [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done
missing=""
for tool in dosbox mkfs.fat fsck.fat mcopy mdir mattrib minfo perl; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "skipped: the FAT image cases need$missing (scripts/setup.sh installs them)"
    exit 77
fi
PATH=$PATH:/usr/sbin:/sbin
VERBOSE=${VERBOSE-1}
SESSIONS=${DOS_SESSIONS:-6}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvpatch-fat.XXXXXX") || exit 2
chmod 755 "$WORK"
cleanup() {
    if [ -n "${KEEP:-}" ]; then echo "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
unset TVPATCH_FAULT TVPATCH_LOG

dosbox_conf "$WORK/fast.conf" max
dosbox_conf "$WORK/386.conf" 3000

# ---- Fixtures ----------------------------------------------------------------

FIX=$WORK/fix
mkdir -p "$FIX"
make_game_fixtures "$FIX"
TVPACK=$BUILD/tools/tvpack
"$TVPACK" build --new "$FIX/new" -o "$FIX/packed" >"$WORK/pack.log" 2>&1 &&
    "$TVPACK" build --new "$FIX/new" -o "$FIX/packed_faulty" --stub "$BUILD/dos/driver/tvpatch_faulty.exe" \
        >>"$WORK/pack.log" 2>&1 ||
    { cat "$WORK/pack.log" >&2; exit 2; }

# What the program writes, counts left out: the start lines as the POSIX
# program writes them, then each way a run ends.
(cd "$WORK" && mkdir empty && cd empty && "$BUILD/driver/tvpatch" </dev/null >../start.out 2>/dev/null)
START=$(head -n 4 "$WORK/start.out")$'\n'
FOUND="$START-Found file(s) to upgrade"$'\r\n'"Press Any Key"$'\r\n'
OUT_SUCCESS="${FOUND}Tarvin upgraded!"$'\r\n'"Press Any Key"$'\r\n'
OUT_FULL="$FOUND! Error writing output file"$'\r\n'
OUT_SORRY="$START-Sorry Can NOT find Tarvin V1.5 to upgrade"$'\r\n'"Press Any Key"$'\r\n'
OUT_BREAK_OLD="$FOUND^C"$'\r\n'
OUT_BREAK_NEW="$OUT_SORRY^C"$'\r\n'

# The image's root directory as "NAME=content [RHS]" words, sorted: the
# content a fixture's name, "zeros" (the filler) or a checksum.
image_files() {
    local image=$1 name attrs words=()
    while read -r name attrs; do
        [ -n "$name" ] || continue
        fat_get "$image" "$name" "$image.read" || { words+=("$name=unreadable"); continue; }
        if [ "$attrs" = - ]; then words+=("$name=$(content_of "$image.read")")
        else words+=("$name=$(content_of "$image.read") $attrs"); fi
        rm -f "$image.read"
    done < <(fat_list "$image")
    echo "${words[*]}"
}

# ---- Cases -------------------------------------------------------------------

# Each case has a folder: host/, drive C: in DOSBox (batch files, keys,
# output, exit code, the program's log), and disk.img, its image.
case_no=0
declare -A NAME RUNNER EXPECT_RC EXPECT_OUT EXPECT_FILES HANG_AT GAME_RULE
new_case() {  # new_case NAME KIND: makes the case's image; CASE is its folder
    case_no=$((case_no + 1))
    CASE=$WORK/c$case_no
    mkdir -p "$CASE/host"
    NAME[$case_no]="$2: $1"
    fat_make "$2" "$CASE/disk.img" || exit 2
}

# program_batch CASE BATCH KEYS [FAULT]: C:\BATCH.BAT on the case's drive C:,
# which runs TVPATCH on the image with KEYS on standard input, its output
# to C:\BATCH.OUT and its exit code to C:\BATCH.RC.
program_batch() {
    local dir=$1 batch=$2 fault=${4:-}
    printf '%s' "$3" >"$dir/host/$batch.IN"
    dosbox_batch "$dir/host/$batch.BAT" "$(fat_mount_line "$dir/disk.img")" "$(fat_drive "$dir/disk.img"):" \
        "SET TVPATCH_FAULT=$fault" "SET TVPATCH_LOG=C:\\LOG" \
        "TVPATCH < C:\\$batch.IN > C:\\$batch.OUT" "$(dosbox_rc_lines "C:\\$batch.RC")" "C:"
}

# plain_case KEYS RC OUT FILES: the case is one run of the program, which
# must give exit code RC, write OUT (counts left out) and leave FILES.
plain_case() {
    RUNNER[$case_no]=plain
    program_batch "$CASE" RUN "$1"
    EXPECT_RC[$case_no]=$2
    EXPECT_OUT[$case_no]=$3
    EXPECT_FILES[$case_no]=$4
}

CR=$'\r'

# Full disks: the game file and the patch, then a filler that leaves this
# much free. Enough is the new file and the journal, a cluster; the game
# file does not grow by a cluster.
FULL_CASES=(
    "0 bytes free|zero|full"
    "1024 bytes free|kilo|full"
    "one cluster short of the new file|short|full"
    "room for the new file, none for the journal|new|full"
    "room for the new file and the journal|all|success"
)
for kind in floppy disk; do
    for row in "${FULL_CASES[@]}"; do
        IFS='|' read -r label room outcome <<<"$row"
        new_case "$label" "$kind"
        image=$CASE/disk.img
        fat_put "$image" "$FIX/old" TARVIN.EXE && fat_put "$image" "$FIX/packed" TVPATCH.EXE || exit 2
        cluster=$(fat_cluster "$image")
        new_clusters=$(( (160224 + cluster - 1) / cluster * cluster ))
        case $room in
            zero) free=0 ;;
            kilo) free=$(( (1024 + cluster - 1) / cluster * cluster )) ;;
            short) free=$((new_clusters - cluster)) ;;
            new) free=$new_clusters ;;
            all) free=$((new_clusters + cluster)) ;;
        esac
        [ "$room" = kilo ] && NAME[$case_no]="$kind: $free bytes free"
        fat_leave_free "$image" "$free" || exit 2
        if [ "$outcome" = success ]; then
            plain_case "$CR$CR" 0 "$OUT_SUCCESS" "FILLER.BIN=zeros TARVIN.EXE=new TVPATCH.EXE=packed"
        else
            plain_case "$CR$CR" 1 "$OUT_FULL" "FILLER.BIN=zeros TARVIN.EXE=old TVPATCH.EXE=packed"
        fi
    done
done

# Attributes of the game file, set with mattrib: read-only is no target;
# hidden and system are upgraded in place and keep what they are.
ATTRIBUTE_CASES=(
    "plain game file||upgraded|TARVIN.EXE=new"
    "read-only game file|+r|not found|TARVIN.EXE=old R"
    "hidden game file|+h|upgraded|TARVIN.EXE=new H"
    "system game file|+s|upgraded|TARVIN.EXE=new S"
)
for row in "${ATTRIBUTE_CASES[@]}"; do
    IFS='|' read -r label attribute outcome files <<<"$row"
    new_case "$label" disk
    fat_put "$CASE/disk.img" "$FIX/old" TARVIN.EXE && fat_put "$CASE/disk.img" "$FIX/packed" TVPATCH.EXE || exit 2
    [ -z "$attribute" ] || fat_attrib "$CASE/disk.img" "$attribute" TARVIN.EXE || exit 2
    out=$OUT_SUCCESS
    [ "$outcome" = upgraded ] || out=$OUT_SORRY
    plain_case "$CR$CR" 0 "$out" "$files TVPATCH.EXE=packed"
done

# ---- Running the cases ---------------------------------------------------------

# The listing of the fault-seam build on a fresh image of each kind: the
# operations of a whole upgrade, numbered as a run with a fault numbers them.
declare -A LISTING
for kind in floppy disk; do
    dir=$WORK/list-$kind
    mkdir -p "$dir/host"
    fat_make "$kind" "$dir/disk.img" || exit 2
    fat_put "$dir/disk.img" "$FIX/old" TARVIN.EXE && fat_put "$dir/disk.img" "$FIX/packed_faulty" TVPATCH.EXE || exit 2
    program_batch "$dir" RUN "$CR$CR" list
    dosbox_give "$dir"
    dosbox_run "$WORK/fast.conf" "$dir/host" RUN.BAT 120
    LISTING[$kind]=$(tr -d '\r' <"$dir/host/LOG" 2>/dev/null | grep '^seam ')
    if [ -z "${LISTING[$kind]}" ]; then
        echo "FAIL $kind: the fault-seam build listed no operations" >&2
        exit 1
    fi
done

# The steps at which DOSBox is killed: every operation from the first file
# the replacement makes on, but of a run of reads and writes (decoding,
# reading back, copying) only its first and last. GAME_RULE says what the
# game file must be after recovery: old while the journal had not been
# begun, new once the game file was touched after it, either in between.
kill_steps() {  # kill_steps KIND: lines "n operation name rule"
    awk '
        { n[NR] = $2; op[NR] = $3; name[NR] = toupper($4) }
        END {
            for (i = 1; i <= NR; ++i) if (op[i] == "FileCreateNew") { first = i; break }
            if (!first) exit
            rule = "old"
            for (i = first; i <= NR; ++i) {
                data = op[i] == "FileRead" || op[i] == "FileWrite"
                inner = data && (op[i-1] == "FileRead" || op[i-1] == "FileWrite") &&
                        (op[i+1] == "FileRead" || op[i+1] == "FileWrite")
                if (rule == "touched") rule = "new"
                if (!inner) print n[i], op[i], name[i], rule
                if (rule == "old" && op[i] == "FileCreateNew" && name[i] ~ /\.JNL$/) rule = "either"
                if (rule == "either" && name[i] ~ /^TARVIN#?\.EXE$/) rule = "touched"
            }
        }' <<<"${LISTING[$1]}"
}
for kind in floppy disk; do
    while read -r n operation name rule; do
        new_case "killed before operation $n ($operation $name)" "$kind"
        fat_put "$CASE/disk.img" "$FIX/old" TARVIN.EXE && fat_put "$CASE/disk.img" "$FIX/packed_faulty" TVPATCH.EXE ||
            exit 2
        RUNNER[$case_no]=hang
        HANG_AT[$case_no]=$n
        GAME_RULE[$case_no]=$rule
        program_batch "$CASE" RUN "$CR$CR" "$n:hang"
        program_batch "$CASE" AFTER $'\x03'
    done < <(kill_steps "$kind")
done
# The plain program, killed in the middle of its decode at a 386's speed
# (some 5 s of it): once a third of the new version's clusters have been
# taken on the disk, as the host sees the allocation table, not at a fixed
# time, which a slow start of DOSBox could put before the decode.
new_case "plain program killed mid-decode" disk
fat_put "$CASE/disk.img" "$FIX/old" TARVIN.EXE && fat_put "$CASE/disk.img" "$FIX/packed" TVPATCH.EXE || exit 2
RUNNER[$case_no]=decode
GAME_RULE[$case_no]=either
program_batch "$CASE" RUN "$CR$CR"
program_batch "$CASE" AFTER $'\x03'

# hang_and_kill CASE: runs RUN.BAT until the program stands still before
# its operation, kills DOSBox, notes what it found.
hang_and_kill() {
    local n=$1 dir=$WORK/c$1 t=0 pid
    dosbox_start "$WORK/fast.conf" "$dir/host" RUN.BAT
    pid=$DOSBOX_PID
    while [ $t -lt 1200 ]; do
        if tr -d '\r' <"$dir/host/LOG" 2>/dev/null | grep -q '^hang$'; then
            tr -d '\r' <"$dir/host/LOG" | grep -q "^seam ${HANG_AT[$n]} " || echo "stood still elsewhere" >"$dir/killed"
            kill -KILL "$pid"
            wait "$pid" 2>/dev/null
            [ -s "$dir/killed" ] || echo killed >"$dir/killed"
            return
        fi
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; echo "ended before the step" >"$dir/killed"; return; }
        sleep 0.05
        t=$((t + 1))
    done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    echo "never stood still" >"$dir/killed"
}

decode_kill() {
    local dir=$WORK/c$1 pid before t=0
    before=$(fat_free "$dir/disk.img")
    dosbox_start "$WORK/386.conf" "$dir/host" RUN.BAT
    pid=$DOSBOX_PID
    while [ $t -lt 1200 ]; do
        if [ $((before - $(fat_free "$dir/disk.img"))) -ge $((160224 / 3)) ]; then
            kill -KILL "$pid"
            wait "$pid" 2>/dev/null
            echo killed >"$dir/killed"
            return
        fi
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; echo "ended before a third was written" >"$dir/killed"; return; }
        sleep 0.1
        t=$((t + 1))
    done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    echo "wrote no third of the new version" >"$dir/killed"
}

run_case() {
    local n=$1 dir=$WORK/c$1
    case ${RUNNER[$n]} in
        plain) dosbox_run "$WORK/fast.conf" "$dir/host" RUN.BAT 120 || echo "DOSBox did not end" >"$dir/stuck" ;;
        hang | decode)
            if [ "${RUNNER[$n]}" = hang ]; then hang_and_kill "$n"; else decode_kill "$n"; fi
            cp "$dir/disk.img" "$dir/killed.img"
            cp "$dir/disk.img.kind" "$dir/killed.img.kind"
            dosbox_run "$WORK/fast.conf" "$dir/host" AFTER.BAT 120 || echo "DOSBox did not end" >"$dir/stuck" ;;
    esac
}

for ((n = 1; n <= case_no; n++)); do dosbox_give "$WORK/c$n"; done
for ((n = 1; n <= case_no; n++)); do
    while [ "$(jobs -rp | wc -l)" -ge "$SESSIONS" ]; do wait -n; done
    run_case "$n" &
done
wait

# ---- Checks ------------------------------------------------------------------------

# Findings of fsck.fat that a kill alone explains: clusters that DOSBox had
# taken for a file whose directory entry it had not written yet, and the
# second copy of the allocation table not yet written like the first.
lost_clusters_only() {
    ! grep -v -E '^Reclaimed [0-9]+ unused clusters? \([0-9]+ bytes\)|^FATs differ but appear to be intact\.|^ *Using first FAT\.' \
        <<<"$1" | grep -q .
}

check_image() {  # check_image CASE IMAGE EXPECTED-FILES: files and fsck
    local n=$1 files findings
    files=$(image_files "$2")
    [ "$files" = "$3" ] || fail "${NAME[$n]}" "files [$files], expected [$3]"
    findings=$(fat_fsck "$2")
    if [ -n "$findings" ]; then
        if [ "${RUNNER[$n]}" != plain ] && lost_clusters_only "$findings"; then
            LOST[$n]=$(tr '\n' ' ' <<<"$findings" | sed 's/ *$//')
        else
            fail "${NAME[$n]}" "fsck.fat -n: $(head -3 <<<"$findings" | tr '\n' ' ')"
        fi
    fi
}

check_run() {  # check_run CASE BATCH RC OUT: exit code and output
    local n=$1 dir=$WORK/c$1 rc
    rc=$(tr -d '\r\n ' <"$dir/host/$2.RC" 2>/dev/null)
    [ "$rc" = "$3" ] || fail "${NAME[$n]}" "$2: exit code [$rc], expected $3"
    if ! cmp -s <(without_counts "$dir/host/$2.OUT" 2>/dev/null) <(printf '%s' "$4"); then
        fail "${NAME[$n]}" "$2: output ends [$(without_counts "$dir/host/$2.OUT" 2>/dev/null | tail -c 80 | cat -A)]"
    fi
}

declare -A LOST
KILL_REPORT=()
for ((n = 1; n <= case_no; n++)); do
    FAILED_NOW=0
    dir=$WORK/c$n
    [ ! -e "$dir/stuck" ] || fail "${NAME[$n]}" "$(cat "$dir/stuck")"
    case ${RUNNER[$n]} in
        plain)
            check_run "$n" RUN "${EXPECT_RC[$n]}" "${EXPECT_OUT[$n]}"
            check_image "$n" "$dir/disk.img" "${EXPECT_FILES[$n]}" ;;
        hang | decode)
            killed=$(cat "$dir/killed" 2>/dev/null)
            [ "$killed" = killed ] || fail "${NAME[$n]}" "$killed"
            left=$(image_files "$dir/killed.img" | tr ' ' '\n' | grep -v -e '^TVPATCH\.EXE=' | tr '\n' ' ')
            # What recovery made of it: the old game file is found again, the
            # new one is not; the break at the key wait ends either run.
            patch=packed_faulty
            [ "${RUNNER[$n]}" = decode ] && patch=packed
            rc=$(tr -d '\r\n ' <"$dir/host/AFTER.RC" 2>/dev/null)
            game=unknown
            if cmp -s <(without_counts "$dir/host/AFTER.OUT" 2>/dev/null) <(printf '%s' "$OUT_BREAK_OLD"); then game=old
            elif cmp -s <(without_counts "$dir/host/AFTER.OUT" 2>/dev/null) <(printf '%s' "$OUT_BREAK_NEW"); then game=new
            else fail "${NAME[$n]}" "the run after it wrote [$(tail -c 80 "$dir/host/AFTER.OUT" 2>/dev/null | cat -A)]"; fi
            [ "$rc" = 255 ] || fail "${NAME[$n]}" "the run after it: exit code [$rc], expected 255"
            case ${GAME_RULE[$n]} in
                either) [ "$game" = unknown ] || expected=$game ;;
                *) expected=${GAME_RULE[$n]} ;;
            esac
            [ "$game" = unknown ] || [ "$game" = "$expected" ] ||
                fail "${NAME[$n]}" "recovery left the $game game file, expected the $expected one"
            [ "$game" = unknown ] && expected=${GAME_RULE[$n]/either/old}
            check_image "$n" "$dir/disk.img" "TARVIN.EXE=$expected TVPATCH.EXE=$patch"
            KILL_REPORT+=("${NAME[$n]}: left [${left% }], then $game${LOST[$n]:+; fsck: ${LOST[$n]}}") ;;
    esac
    tally "${NAME[$n]}"
done

echo "FAT images: DOSBox killed at each step of the replacement, then a run that breaks at its key wait:"
printf '  %s\n' "${KILL_REPORT[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
