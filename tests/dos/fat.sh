#!/usr/bin/env bash
# Runs the DOS upgrade program in DOSBox on real FAT file systems: a FAT12
# floppy and a FAT16 hard disk, disk images that DOSBox mounts with its own
# FAT driver (imgmount), as DOS sees a floppy, a hard disk or other media.
# Images are made with mkfs.fat, filled and read from the host with mtools
# and checked with fsck.fat -n. After every case every file and directory on
# the image but the game file is as it was, byte for byte and with its
# attributes, the game file is the old or the new version, and no file of
# ours is left.
#
#   * Full disks: a table of free space on each layout (below), from none to
#     a cluster more than the room check asks for (the new file, the
#     journal, what the game file grows by, a cluster for each directory
#     entry made and one for each file written). Short of that, the run ends
#     with "! Error writing output file" and exit code 1; with it, the
#     upgrade succeeds. The file system is sound either way.
#   * Attributes: a read-only game file is no target; a hidden or system
#     one is upgraded and keeps its attributes.
#   * Kills between two calls: DOSBox is killed (SIGKILL) at each step of
#     the replacement. The fault-seam build stands still before the chosen
#     operation and says so in a file on the host drive, and the test kills
#     DOSBox there, losing what it had not yet written to the image, as a
#     power cut does; then a run that breaks at its first key wait shows
#     what recovery made of the game file: the old version while the
#     journal had not been begun, the new one once the game file itself had
#     been touched, one of the two in between. One more kill comes after a
#     whole upgrade, at the wait that follows it. Afterwards fsck.fat finds
#     nothing at all.
#   * Kills before an image write: a shim loaded into DOSBox
#     (tests/dos/image_shim.c) kills it just before a chosen write reaches
#     the image, which stops its FAT driver at any step it takes, even inside
#     one call: a delete marks the entry free before it frees the clusters,
#     a write takes clusters before the directory entry records them. The
#     run after it is as above; then only lost clusters and a second
#     allocation table that lags behind the first are let pass, and counted.
#     By default a few kills at each call of the program; TV_FAT_KILLS=all
#     kills before every write of a whole upgrade, some 4,300 runs (about
#     half an hour). Each kind's tally is one "tally kind=..." line of
#     key=value words; TV_FAT_KILLS_TSV=FILE writes a row for every kill.
#
# The layouts, each made once as a template image:
#   root    the game in the root directory, beside AUTOEXEC.BAT and
#           NOTES\README.TXT (floppy and hard disk)
#   full16  a floppy with those two and 200 more files in its root; TARVIN\
#           holds the game, the patch and 12 one-byte files, 16 entries that
#           fill its one cluster, so the new file's entry extends it
#   full15  the same with 11 one-byte files: the journal's entry extends it
#   full64  a hard disk whose TARVIN\ holds the game, the patch and 60
#           one-byte files, 64 entries in its one 2 KiB cluster
# The kills run on full16 and full64.
#
# Usage: tests/dos/fat.sh BUILD_DIR
#   BUILD_DIR holds driver/tvpatch, tools/tvpack, dos/driver/tvpatch_faulty.exe,
#   tests/image_shim.so and dos/tests/dos/tools/putkey.com
# Needs dosbox, mkfs.fat and fsck.fat (dosfstools), mtools, perl; without
# them it says so and ends with 77, CTest's code for a skipped test. Every
# case is listed with its result (VERBOSE= lists only the failures). KEEP=1
# keeps the scratch directory, DOS_SESSIONS=N sets how many DOSBox sessions
# run at once (default 6), TV_FAT_CASES=REGEX runs only the cases whose
# names match it (grep -E), to repeat one that failed.
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/suite.sh"
. "$HERE/../lib/dosbox.sh"
. "$HERE/../lib/fat_image.sh"

suite_args 1 BUILD_DIR "$@"
BUILD=$(cd "$1" && pwd) || exit 2
suite_need_files "$BUILD/driver/tvpatch" "$BUILD/tools/tvpack" "$BUILD/dos/driver/tvpatch_faulty.exe" \
    "$BUILD/tests/image_shim.so" "$BUILD/dos/tests/dos/tools/putkey.com"
suite_need_tools "the FAT image cases" dosbox mkfs.fat fsck.fat mcopy mdir mattrib minfo mmd perl
VERBOSE=${VERBOSE-1}
SESSIONS=${DOS_SESSIONS:-6}
KILLS=${TV_FAT_KILLS:-some}
case $KILLS in
    some | all) ;;
    *) echo "TV_FAT_KILLS is some or all, not $KILLS" >&2; exit 2 ;;
esac

suite_scratch fat
dosbox_conf "$WORK/fast.conf" max
cp "$BUILD/tests/image_shim.so" "$WORK/image_shim.so"

# ---- Fixtures ----------------------------------------------------------------

suite_fixtures
TVPACK=$BUILD/tools/tvpack
suite_tvpack build --new "$FIX/new" -o "$FIX/packed"
suite_tvpack build --new "$FIX/new" -o "$FIX/packed_faulty" --stub "$BUILD/dos/driver/tvpatch_faulty.exe"
MD5_OLD=$(md5sum <"$FIX/old" | cut -c1-32)
MD5_NEW=$(md5sum <"$FIX/new" | cut -c1-32)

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
CR=$'\r'

# ---- Layouts -------------------------------------------------------------------

declare -A LAYOUT_KIND=([root-floppy]=floppy [root-disk]=disk [full16]=floppy [full15]=floppy [full64]=disk)
declare -A LAYOUT_NAME=([root-floppy]="floppy" [root-disk]="disk" [full16]="floppy, TARVIN\\ full at 16 entries"
    [full15]="floppy, TARVIN\\ at 15 of 16 entries" [full64]="disk, TARVIN\\ full at 64 entries")
declare -A GAME_DIR=([root-floppy]="" [root-disk]="" [full16]=TARVIN [full15]=TARVIN [full64]=TARVIN)

# files_of DIR COUNT STEM: COUNT small files STEM000.TXT... in DIR.
files_of() {
    local i
    mkdir -p "$1"
    for ((i = 0; i < $2; i++)); do printf '%s %03d\r\n' "$3" "$i" >"$(printf '%s/%s%03d.TXT' "$1" "$3" "$i")"; done
}

# make_template LAYOUT PATCH: $WORK/tpl/LAYOUT-PATCH.img, the layout with
# the old game file and PATCH (a fixture) as TVPATCH.EXE.
make_template() {
    local layout=$1 patch=$2 image=$WORK/tpl/$1-$2.img files=$WORK/tpl/$1-files game=${GAME_DIR[$1]}
    mkdir -p "$WORK/tpl" "$files/NOTES"
    fat_make "${LAYOUT_KIND[$layout]}" "$image" || exit 2
    printf '@ECHO OFF\r\nPATH C:\\DOS\r\n' >"$files/AUTOEXEC.BAT"
    printf 'Saved games are in C:\\TARVIN.\r\n' >"$files/NOTES/README.TXT"
    fat_put "$image" "$files/AUTOEXEC.BAT" AUTOEXEC.BAT && fat_mkdir "$image" NOTES &&
        fat_put "$image" "$files/NOTES/README.TXT" NOTES/README.TXT || exit 2
    case $layout in
        full16 | full15) files_of "$files/root" 200 R && fat_put_all "$image" "" "$files/root"/* || exit 2 ;;
    esac
    if [ -n "$game" ]; then
        fat_mkdir "$image" "$game" || exit 2
        game=$game/
    fi
    fat_put "$image" "$FIX/old" "${game}TARVIN.EXE" && fat_put "$image" "$FIX/$patch" "${game}TVPATCH.EXE" || exit 2
    case $layout in
        full16) files_of "$files/saves" 12 S ;;
        full15) files_of "$files/saves" 11 S ;;
        full64) files_of "$files/saves" 60 S ;;
    esac
    if [ -d "$files/saves" ]; then fat_put_all "$image" TARVIN "$files/saves"/* || exit 2; fi
}

# The clusters of the new file; the old one takes as many on both kinds,
# so the game file grows by none. What the room check asks for: the new
# file, the journal's one cluster, one for each of the two directory
# entries made and one for each of the three files written.
declare -A CLUSTER NEW_CLUSTERS ASKED
for kind in floppy disk; do
    make_template "root-$kind" packed
    CLUSTER[$kind]=$(fat_cluster "$WORK/tpl/root-$kind-packed.img")
    c=${CLUSTER[$kind]}
    NEW_CLUSTERS[$kind]=$(((160224 + c - 1) / c))
    [ $(((160096 + c - 1) / c)) -eq "${NEW_CLUSTERS[$kind]}" ] || { echo "the game file would grow on $kind" >&2; exit 2; }
    ASKED[$kind]=$((NEW_CLUSTERS[$kind] + 1 + 2 + 3))
done
for layout in full16 full15 full64; do make_template "$layout" packed; done
for layout in full16 full64; do make_template "$layout" packed_faulty; done

# ---- Cases -------------------------------------------------------------------

# Each case has a folder: host/, drive C: in DOSBox (batch files, keys,
# output, exit code, the program's log), its image disk.img, and what its
# job found: fails (a line per problem) and, for a kill, row.
case_no=0
declare -A NAME RUNNER LAYOUT PATCH FREE EXPECT ATTRIBUTE HANG_AT RULE KILL_AT
new_case() {  # new_case NAME LAYOUT PATCH RUNNER: CASE is its number
    case_no=$((case_no + 1))
    CASE=$case_no
    NAME[$CASE]="${LAYOUT_NAME[$2]}: $1"
    LAYOUT[$CASE]=$2
    PATCH[$CASE]=$3
    RUNNER[$CASE]=$4
}

# program_batch DIR IMAGE LAYOUT BATCH KEYS [FAULT]: C:\BATCH.BAT on the
# case's drive C:, which runs TVPATCH in the game directory on the image
# with KEYS on standard input, its output to C:\BATCH.OUT and its exit code
# to C:\BATCH.RC. KEYS "keyboard": one Enter in the keyboard buffer
# (PUTKEY), the keyboard then silent, so the program stands at its last wait.
program_batch() {
    local dir=$1 image=$2 layout=$3 batch=$4 fault=${6:-} run
    if [ "$5" = keyboard ]; then
        cp "$BUILD/dos/tests/dos/tools/putkey.com" "$dir/host/PUTKEY.COM"
        run="C:\\PUTKEY"$'\n'"TVPATCH > C:\\$batch.OUT"
    else
        printf '%s' "$5" >"$dir/host/$batch.IN"
        run="TVPATCH < C:\\$batch.IN > C:\\$batch.OUT"
    fi
    dosbox_batch "$dir/host/$batch.BAT" "$(fat_mount_line "$image")" "$(fat_drive "$image"):" \
        "CD \\${GAME_DIR[$layout]}" "SET TVPATCH_FAULT=$fault" "SET TVPATCH_LOG=C:\\LOG" \
        "$run" "$(dosbox_rc_lines "C:\\$batch.RC")" "C:"
}

# Full disks: the layout, then a filler that leaves this many clusters free.
#   label|clusters free|outcome
full_rows() {  # full_rows KIND ROOT: the rows for a layout of that kind
    local kind=$1 new=${NEW_CLUSTERS[$1]} asked=${ASKED[$1]} c=${CLUSTER[$1]}
    if [ "$2" = root ]; then
        echo "0 bytes free|0|full"
        echo "$(((1024 + c - 1) / c * c)) bytes free|$(((1024 + c - 1) / c))|full"
        echo "one cluster short of the new file|$((new - 1))|full"
        echo "room for the new file, none for the journal|$new|full"
    fi
    echo "room for the new file and the journal, no more|$((new + 1))|full"
    echo "a cluster short of what the room check asks|$((asked - 1))|full"
    echo "what the room check asks|$asked|success"
    [ "$2" = root ] || echo "a cluster more than the room check asks|$((asked + 1))|success"
}
for layout in root-floppy root-disk full16 full15 full64; do
    kind=${LAYOUT_KIND[$layout]}
    rooted=full
    [ "${layout#root}" != "$layout" ] && rooted=root
    while IFS='|' read -r label free outcome; do
        new_case "$label" "$layout" packed plain
        FREE[$CASE]=$free
        EXPECT[$CASE]=$outcome
    done < <(full_rows "$kind" "$rooted")
done

# Attributes of the game file, set with mattrib: read-only is no target;
# hidden and system are upgraded in place and keep what they are.
#   label|attribute|outcome
ATTRIBUTE_CASES=(
    "plain game file||success"
    "read-only game file|+r|sorry"
    "hidden game file|+h|success"
    "system game file|+s|success"
)
for row in "${ATTRIBUTE_CASES[@]}"; do
    IFS='|' read -r label attribute outcome <<<"$row"
    new_case "$label" root-disk packed plain
    EXPECT[$CASE]=$outcome
    ATTRIBUTE[$CASE]=$attribute
done

# The listing of the fault-seam build on each kill layout, in a whole
# upgrade: its operations, numbered as a run with a fault numbers them, and
# with the shim in DOSBox, the writes that reach the image, each with the
# size of the program's log at that moment, so with the operation it came in.
declare -A LISTING KILL_LAYOUT=([floppy]=full16 [disk]=full64)
for kind in floppy disk; do
    dir=$WORK/list-$kind
    layout=${KILL_LAYOUT[$kind]}
    mkdir -p "$dir/host"
    cp "$WORK/tpl/$layout-packed_faulty.img" "$dir/disk.img" && cp "$WORK/tpl/$layout-packed_faulty.img.kind" "$dir/disk.img.kind"
    program_batch "$dir" "$dir/disk.img" "$layout" RUN "$CR$CR" list
    : >"$dir/shim.log"
    dosbox_give "$dir"
    DOSBOX_ENV_MORE="LD_PRELOAD=$WORK/image_shim.so TV_SHIM_IMAGE=$dir/disk.img TV_SHIM_LOG=$dir/shim.log TV_SHIM_MARK=$dir/host/LOG" \
        dosbox_run "$WORK/fast.conf" "$dir/host" RUN.BAT 120
    LISTING[$kind]=$(grep '^seam ' "$dir/host/LOG" 2>/dev/null | tr -d '\r')
    if [ -z "${LISTING[$kind]}" ] || [ ! -s "$dir/shim.log" ]; then
        echo "FAIL $kind: the fault-seam build listed no operations, or the shim saw no image write" >&2
        exit 1
    fi
    # "WRITE OPERATION-NUMBER OPERATION NAME" for every image write.
    perl -e 'open my $log, "<", shift or die; binmode $log; my ($end, @ends, @ops) = (0);
             while (<$log>) { $end += length; s/\r?\n$//; if (/^seam (\d+) (\S+) (\S+)/) { push @ends, $end; push @ops, "$1 $2 $3" } }
             while (<STDIN>) { my ($n, $offset, $length, $mark) = split; my $op = "0 start -";
                               for my $i (0 .. $#ends) { last if $ends[$i] > $mark; $op = $ops[$i] } print "$n $op\n" }' \
        "$dir/host/LOG" <"$dir/shim.log" >"$WORK/writes-$kind"
done

# The steps at which the seam build stands still and DOSBox is killed:
# every operation from the first file the replacement makes on, but of a
# run of reads and writes (decoding, reading back, copying) only its first
# and last. RULE says what the game file must be after recovery: old while
# the journal had not been begun, new once the game file was touched after
# it, either in between.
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
        new_case "stopped before operation $n ($operation $name) and killed" "${KILL_LAYOUT[$kind]}" packed_faulty hang
        HANG_AT[$CASE]=$n
        RULE[$CASE]=$rule
    done < <(kill_steps "$kind")
    new_case "killed at the wait after a whole upgrade" "${KILL_LAYOUT[$kind]}" packed_faulty done
done

# The image writes before which the shim kills DOSBox: all of them, or of
# each operation that writes its first, middle and last, and of a run of
# reads and writes only the first and the last operation's.
kill_writes() {  # kill_writes KIND: write numbers
    if [ "$KILLS" = all ]; then
        awk '{ print $1 }' "$WORK/writes-$1"
        return
    fi
    awk '
        { op[NR] = $2; name[NR] = $3; w[NR] = $1 }
        END {
            for (i = 1; i <= NR; i = j) {
                for (j = i; j <= NR && op[j] == op[i]; ++j) {}
                firsts[++ops] = i; lasts[ops] = j - 1; names[ops] = name[i]
            }
            for (k = 1; k <= ops; ++k) {
                data = names[k] == "FileRead" || names[k] == "FileWrite"
                if (data && k > 1 && k < ops && names[k-1] == names[k] && names[k+1] == names[k]) continue
                a = firsts[k]; b = lasts[k]
                print w[a]; if (b > a + 1) print w[int((a + b) / 2)]; if (b > a) print w[b]
            }
        }' "$WORK/writes-$1"
}
for kind in floppy disk; do
    while read -r n; do
        read -r _ op operation name < <(awk -v n="$n" '$1 == n' "$WORK/writes-$kind")
        new_case "killed before image write $n (in operation $op, $operation $name)" "${KILL_LAYOUT[$kind]}" \
            packed_faulty image
        KILL_AT[$CASE]=$n
    done < <(kill_writes "$kind")
done

# ---- Running a case --------------------------------------------------------------

problem() { echo "$*" >>"$DIR/fails"; }  # in a case's job

# prepare_image: the case's image from its template, and IMAGE.
prepare_image() {
    IMAGE=$DIR/disk.img
    local template=$WORK/tpl/${LAYOUT[$N]}-${PATCH[$N]}.img
    cp "$template" "$IMAGE" && cp "$template.kind" "$IMAGE.kind"
}

# The game file's path as fat_manifest gives it.
game_path() { local dir=${GAME_DIR[${LAYOUT[$N]}]}; echo "${dir:+$dir/}TARVIN.EXE"; }

# check_image EXPECTED-GAME STRICT [killed]: the image against the manifest
# taken before (BEFORE): nothing changed but the game file's bytes, which
# are the old or the new version as expected (old, new or either); no file
# of ours but, after a kill, a journal that holds nothing yet (the killed
# run made it and was writing its first record: no record vouches for it,
# so the next run leaves it where it is); fsck.fat -n finds nothing, or,
# unless STRICT, only what a kill inside one call of DOSBox's FAT driver
# leaves (classify_findings). Sets GAME (what the game file is), DAMAGED
# (other files changed), LEFT (our files, but for such a journal),
# PROOFLESS (such journals), and LOST, FATS, CHAIN and OTHER as
# classify_findings gives them.
check_image() {
    local want=$1 strict=$2 killed=${3:-} after findings game
    game=$(game_path)
    after=$(fat_manifest "$IMAGE")
    case $(awk -v p="$game" '$1 == p { print $3 }' <<<"$after") in
        "$MD5_OLD") GAME=old ;;
        "$MD5_NEW") GAME=new ;;
        *) GAME=damaged ;;
    esac
    if [ "$GAME" = damaged ] || { [ "$want" != either ] && [ "$GAME" != "$want" ]; }; then
        problem "the game file is $GAME, expected $want"
    fi
    [ "$(awk -v p="$game" '$1 == p { print $2 }' <<<"$after")" = "$(awk -v p="$game" '$1 == p { print $2 }' <<<"$BEFORE")" ] ||
        problem "the game file's attributes changed"
    LEFT=$(grep -E '(^|/)TV_[A-Z0-9]{5}\.(NEW|JNL|TMP) ' <<<"$after" | awk '{ printf "%s ", $1 }')
    PROOFLESS=""
    if [ -n "$killed" ]; then
        PROOFLESS=$(grep -E '(^|/)TV_[A-Z0-9]{5}\.JNL [RHS-]+ zeros$' <<<"$after" | awk '{ printf "%s ", $1 }')
        LEFT=$(grep -E '(^|/)TV_[A-Z0-9]{5}\.(NEW|JNL|TMP) ' <<<"$after" |
            grep -v -E '(^|/)TV_[A-Z0-9]{5}\.JNL [RHS-]+ zeros$' | awk '{ printf "%s ", $1 }')
    fi
    [ -z "$LEFT" ] || problem "left behind: $LEFT"
    local changed
    changed=$(diff <(awk -v p="$game" '$1 != p' <<<"$BEFORE") \
        <(awk -v p="$game" '$1 != p' <<<"$after" | grep -v -E '(^|/)TV_[A-Z0-9]{5}\.(NEW|JNL|TMP) ') | grep '^[<>]')
    DAMAGED=$(awk '{ print $2 }' <<<"$changed" | sort -u | grep -c .)
    [ -z "$changed" ] || problem "other files changed: $(head -4 <<<"$changed" | tr '\n' ' ')"
    findings=$(fat_fsck "$IMAGE")
    read -r LOST FATS CHAIN OTHER < <(classify_findings <<<"$findings")
    if [ -n "$findings" ] && { [ "$strict" = strict ] || [ "$OTHER" -gt 0 ]; }; then
        problem "fsck.fat -n: $(head -3 <<<"$findings" | tr '\n' ' ')"
    fi
}

# classify_findings: fsck.fat's findings (standard input) as counts of what
# a kill inside one call of DOSBox's FAT driver leaves: "LOST FATS CHAIN
# OTHER". LOST, the clusters that belong to no file (a delete stopped after
# the entry, a write before its entry took the clusters); FATS, 1 when the
# second allocation table lags behind the first (a change written to one);
# CHAIN, the chains that run into a free cluster (an extension stopped after
# the link to the new cluster, before its end mark: a directory's, which no
# later run rewrites); OTHER, every other finding.
classify_findings() {
    perl -e 'my ($lost, $fats, $chain, $other) = (0, 0, 0, 0);
             while (<STDIN>) {
                 next if m{^/} || /^\s*Using first FAT\.$/ || /^\s*$/;
                 if (/^Reclaimed (\d+) unused clusters? /) { $lost += $1 }
                 elsif (/^FATs differ but appear to be intact\./) { $fats = 1 }
                 elsif (/^\s*Contains a free cluster \(\d+\)\. Assuming EOF\./) { $chain++ }
                 else { $other++ }
             }
             print "$lost $fats $chain $other\n";'
}

check_run() {  # check_run BATCH RC OUT: exit code and output
    local rc
    rc=$(tr -d '\r\n ' 2>/dev/null <"$DIR/host/$1.RC")
    [ "$rc" = "$2" ] || problem "$1: exit code [$rc], expected $2"
    cmp -s <(without_counts "$DIR/host/$1.OUT" 2>/dev/null) <(printf '%s' "$3") ||
        problem "$1: output ends [$(without_counts "$DIR/host/$1.OUT" 2>/dev/null | tail -c 80 | cat -A | tr '\n' ' ')]"
}

# after_kill: what recovery makes of the killed image, as a run that breaks
# at its first key wait shows it: the old game file is found again, the
# new one is not. Sets AFTER to old, new or unknown.
after_kill() {
    dosbox_run "$WORK/fast.conf" "$DIR/host" AFTER.BAT 120 || problem "DOSBox did not end after the kill"
    AFTER=unknown
    if cmp -s <(without_counts "$DIR/host/AFTER.OUT" 2>/dev/null) <(printf '%s' "$OUT_BREAK_OLD"); then AFTER=old
    elif cmp -s <(without_counts "$DIR/host/AFTER.OUT" 2>/dev/null) <(printf '%s' "$OUT_BREAK_NEW"); then AFTER=new
    else problem "the run after it wrote [$(tail -c 80 "$DIR/host/AFTER.OUT" 2>/dev/null | cat -A | tr '\n' ' ')]"; fi
    [ "$(tr -d '\r\n ' 2>/dev/null <"$DIR/host/AFTER.RC")" = 255 ] || problem "the run after it did not end with 255"
}

# LOG holds the seam's "hang": the program stands still before its step.
stands_still() { grep -q $'^hang\r\\?$' "$DIR/host/LOG" 2>/dev/null; }
# Every write of a whole upgrade (as the listing run counted them) has
# reached the image.
all_written() { [ "$(grep -c '^[0-9]' "$DIR/shim.log")" -ge "$(wc -l <"$WORK/writes-${LAYOUT_KIND[${LAYOUT[$N]}]}")" ]; }

run_case() {
    N=$1
    DIR=$WORK/c$N
    mkdir -p "$DIR/host"
    prepare_image || { problem "no image"; return; }
    local layout=${LAYOUT[$N]} want
    case ${RUNNER[$N]} in
        plain)
            [ -z "${FREE[$N]:-}" ] || fat_leave_free "$IMAGE" $((FREE[$N] * CLUSTER[${LAYOUT_KIND[$layout]}])) ||
                { problem "could not leave ${FREE[$N]} clusters free"; return; }
            [ -z "${ATTRIBUTE[$N]:-}" ] || fat_attrib "$IMAGE" "${ATTRIBUTE[$N]}" "$(game_path)" ||
                { problem "mattrib failed"; return; }
            BEFORE=$(fat_manifest "$IMAGE")
            program_batch "$DIR" "$IMAGE" "$layout" RUN "$CR$CR"
            dosbox_give "$DIR"
            dosbox_run "$WORK/fast.conf" "$DIR/host" RUN.BAT 120 || problem "DOSBox did not end"
            case ${EXPECT[$N]} in
                success) check_run RUN 0 "$OUT_SUCCESS"; want=new ;;
                full) check_run RUN 1 "$OUT_FULL"; want=old ;;
                sorry) check_run RUN 0 "$OUT_SORRY"; want=old ;;
            esac
            check_image "$want" strict ;;
        hang)
            BEFORE=$(fat_manifest "$IMAGE")
            program_batch "$DIR" "$IMAGE" "$layout" RUN "$CR$CR" "${HANG_AT[$N]}:hang"
            program_batch "$DIR" "$IMAGE" "$layout" AFTER $'\x03'
            dosbox_give "$DIR"
            dosbox_start "$WORK/fast.conf" "$DIR/host" RUN.BAT
            dosbox_kill_when "$DOSBOX_PID" 60 stands_still
            [ "$DOSBOX_END" = killed ] || problem "the program never stood still ($DOSBOX_END)"
            grep -q "^seam ${HANG_AT[$N]} " "$DIR/host/LOG" 2>/dev/null || problem "it stood still elsewhere"
            after_kill
            want=${RULE[$N]}
            [ "$want" = either ] && want=$AFTER
            check_image "$want" strict killed
            [ "$GAME" = "$AFTER" ] || problem "the run after it found the $AFTER game file, the image holds the $GAME one" ;;
        done)
            # The last wait comes after the last operation and writes
            # nothing: by then every write must have reached the image.
            BEFORE=$(fat_manifest "$IMAGE")
            program_batch "$DIR" "$IMAGE" "$layout" RUN keyboard list
            : >"$DIR/shim.log"
            dosbox_give "$DIR"
            DOSBOX_ENV_MORE="LD_PRELOAD=$WORK/image_shim.so TV_SHIM_IMAGE=$IMAGE TV_SHIM_LOG=$DIR/shim.log" \
                dosbox_start "$WORK/fast.conf" "$DIR/host" RUN.BAT
            dosbox_kill_when "$DOSBOX_PID" 60 all_written
            [ "$DOSBOX_END" = killed ] ||
                problem "the upgrade's writes had not all reached the image while it waited ($DOSBOX_END)"
            [ "$(grep '^seam ' "$DIR/host/LOG" 2>/dev/null | tail -1 | tr -d '\r')" = "$(tail -1 <<<"${LISTING[${LAYOUT_KIND[$layout]}]}")" ] ||
                problem "the upgrade had not made all its operations"
            check_image new strict ;;
        image)
            BEFORE=$(fat_manifest "$IMAGE")
            program_batch "$DIR" "$IMAGE" "$layout" RUN "$CR$CR" list
            program_batch "$DIR" "$IMAGE" "$layout" AFTER $'\x03'
            : >"$DIR/shim.log"
            dosbox_give "$DIR"
            # (The shell would say that DOSBox was killed.)
            {
                DOSBOX_ENV_MORE="LD_PRELOAD=$WORK/image_shim.so TV_SHIM_IMAGE=$IMAGE TV_SHIM_LOG=$DIR/shim.log TV_SHIM_KILL_BEFORE=${KILL_AT[$N]}" \
                    dosbox_run "$WORK/fast.conf" "$DIR/host" RUN.BAT 120
            } 2>/dev/null
            grep -q "^kill ${KILL_AT[$N]}\$" "$DIR/shim.log" || problem "the run ended before image write ${KILL_AT[$N]}"
            after_kill
            check_image either lax killed
            [ "$GAME" = "$AFTER" ] || problem "the run after it found the $AFTER game file, the image holds the $GAME one"
            echo "${LAYOUT_KIND[$layout]} ${KILL_AT[$N]} $GAME $DAMAGED $(wc -w <<<"$LEFT") $(wc -w <<<"$PROOFLESS") $LOST $FATS $CHAIN $OTHER" \
                >"$DIR/row" ;;
    esac
    # A kill campaign makes thousands of images; only a failure's stays.
    [ -s "$DIR/fails" ] || [ -n "${KEEP:-}" ] || rm -f "$IMAGE" "$IMAGE".*
}

chosen() { [ -z "${TV_FAT_CASES:-}" ] || grep -qE -- "$TV_FAT_CASES" <<<"${NAME[$1]}"; }
for ((n = 1; n <= case_no; n++)); do
    chosen "$n" || continue
    while [ "$(jobs -rp | wc -l)" -ge "$SESSIONS" ]; do wait -n; done
    run_case "$n" &
done
wait

# ---- Results -----------------------------------------------------------------------

for ((n = 1; n <= case_no; n++)); do
    chosen "$n" || continue
    FAILED_NOW=0
    while read -r line; do fail "${NAME[$n]}" "$line"; done < <(cat "$WORK/c$n/fails" 2>/dev/null)
    tally "${NAME[$n]}"
done

# The kill campaign's tally, per kind, from the rows "kind write game
# damaged left proofless lost fats chain other" joined with the writes'
# operations.
# Recovery must switch from the old game file to the new one once, at the
# journal's commit, and never back.
[ -z "${TV_FAT_KILLS_TSV:-}" ] ||
    printf 'kind\twrite\toperation\tcall\tgame\tdamaged_files\tleftovers\tproofless_journals\tlost_clusters\tfats_differ\tfree_in_chain\tother_findings\n' \
        >"$TV_FAT_KILLS_TSV"
for kind in floppy disk; do
    rows=$(cat "$WORK"/c*/row 2>/dev/null | awk -v k="$kind" '$1 == k')
    [ -n "$rows" ] || continue
    writes=$(wc -l <"$WORK/writes-$kind")
    # "write kind game damaged left proofless lost fats chain other op operation name"
    joined=$(join -1 2 -2 1 <(sort -k2,2 <<<"$rows") <(sort -k1,1 "$WORK/writes-$kind") | sort -k1,1n)
    [ -z "${TV_FAT_KILLS_TSV:-}" ] ||
        awk 'BEGIN { OFS = "\t" } { print $2, $1, $11, $12 " " $13, $3, $4, $5, $6, $7, $8, $9, $10 }' <<<"$joined" \
            >>"$TV_FAT_KILLS_TSV"
    perl -e '
        my ($kind, $writes) = @ARGV;
        my (%sum, %ops, %all, $firstnew, $lastold, $back);
        $sum{$_} = 0 for qw(kills old new damaged_game damaged left proofless clean lost fats chain other max);
        while (<STDIN>) {
            my ($n, $k, $game, $damaged, $left, $proofless, $lost, $fats, $chain, $other, $op, $operation, $name) = split;
            $sum{kills}++;
            $sum{$game eq "damaged" ? "damaged_game" : $game}++;
            $firstnew //= $n if $game eq "new";
            $lastold = $n if $game eq "old";
            $back = $n if $game eq "old" && defined $firstnew;
            $sum{damaged} += $damaged > 0; $sum{left} += $left > 0; $sum{proofless} += $proofless > 0;
            $sum{lost} += $lost > 0;
            $sum{fats} += $fats; $sum{chain} += $chain > 0; $sum{other} += $other > 0;
            $sum{clean} += !($lost || $fats || $chain || $other);
            $sum{max} = $lost if $lost > $sum{max};
            # What the kill came inside: the call, the replacement id masked.
            (my $what = "$operation $name") =~ s/TV_[A-Z0-9]{5}/TV_xxxxx/;
            $all{$what}++;
            next unless $lost || $fats || $chain;
            my $o = $ops{$what} //= {lost => 0, min => 1e9, max => 0, fats => 0, chain => 0};
            if ($lost) { $o->{lost}++; $o->{min} = $lost if $lost < $o->{min}; $o->{max} = $lost if $lost > $o->{max} }
            $o->{fats} += $fats; $o->{chain} += $chain > 0;
        }
        printf "tally kind=%s image_writes=%d kills=%d game_old=%d game_new=%d game_damaged=%d kills_damaging_files=%d " .
               "kills_leaving_files=%d kills_leaving_a_proofless_journal=%d fsck_clean=%d fsck_lost_clusters=%d " .
               "fsck_fats_differ=%d fsck_free_in_chain=%d fsck_other=%d lost_clusters_max=%d\n",
            $kind, $writes, @sum{qw(kills old new damaged_game damaged left proofless clean lost fats chain other max)};
        printf "  %s: after the rerun, the old game file up to image write %s, the new one from write %s\n",
            $kind, $lastold // "-", $firstnew // "-";
        print "FAIL $kind: the old game file again after a kill before image write $back\n" if defined $back;
        for my $what (sort keys %ops) {
            my $o = $ops{$what};
            printf "  %s: of %d kills inside %s, %d leave lost clusters (%s), %d a second FAT behind, %d a chain into a free cluster\n",
                $kind, $all{$what}, $what, $o->{lost}, $o->{lost} ? "$o->{min} to $o->{max}" : "none", $o->{fats}, $o->{chain};
        }
    ' "$kind" "$writes" <<<"$joined" | tee "$WORK/tally-$kind"
    grep -q '^FAIL' "$WORK/tally-$kind" && failed=$((failed + 1))
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
