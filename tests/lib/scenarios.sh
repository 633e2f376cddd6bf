# The scenarios that the side-by-side suites (tests/dos/run.sh,
# tests/wine/run.sh) run on the POSIX upgrade program and on the other
# system's at once, and what they compare: standard output byte for byte,
# the exit code, and the files left in the game directory. Each suite adds
# only what is its own (DOSBox's rounds, wine's retries, their fault sweeps).
# Sourced after side_by_side.sh, not run.
#
# The suite sets, before it sources this file:
#   WORK        its scratch directory; case N lives in $WORK/cN, with posix/
#               and $OTHER/ (the two game directories), in (the keys),
#               posix.out, posix.err, posix.rc, and the other system's out,
#               rc and $OTHER_DIAG (its diagnostic lines)
#   FIX         the fixtures (make_game_fixtures, then make_patch_fixtures)
#   EXEINFO     the build's tools/exeinfo, for the load image's length
#   NATIVE      the native build: driver/tvpatch and its test twins,
#               tests/faults/tvfixture
#   OTHER       the other system's side: dos or win32
#   OTHER_DIAG  the file that takes its diagnostic lines: log (DOS, through
#               TVPATCH_LOG) or err (standard error)
#   FOLD_CASE   1 where the other system sees every name in capitals and
#               matches names without regard to case (DOS): names are then
#               compared in lower case
#   JOURNALED_PATH  1 where the other program replaces the game file by the
#               journaled path (DOS), 0 where it renames over it
#   CURSOR_KEY  the bytes of one cursor key as the other system reads them
# and defines run_other N PROGRAM FAULT, which runs (or queues) the other
# system's run of case N, started as PROGRAM with TVPATCH_FAULT=FAULT and
# with ARGS, when set, as its one argument, and calls compare_case N once
# it has run.

# ---- Fixtures ----------------------------------------------------------------

# make_patch_fixtures: the patches derived from $FIX/packed, the patch that
# `tvpack build` makes, and the game files that a cut-short copy leaves.
#   bare       the program with no payload behind it
#   truncated  5,000 bytes short
#   padded     bytes behind the check trailer
#   notrailer  without the check trailer (as patches made elsewhere are)
#   damaged    one byte in the middle of the packed stream inverted
#   wrongcrc   the trailer's CRC-32, its last 4 bytes, one bit off
#   tiny       an MZ file of 4 bytes, shorter than the 6-byte header record
#   half       the new version's first half over the old one: a copy into
#              the game file cut short
#   hello      500 bytes of "HELLO": a version of the game that no patch
#              carries
make_patch_fixtures() {
    local payload_at packed_size at
    payload_at=$(stub_length "$FIX/packed")
    packed_size=$(stat -c %s "$FIX/packed")
    head -c "$payload_at" "$FIX/packed" >"$FIX/bare"
    head -c $((packed_size - 5000)) "$FIX/packed" >"$FIX/truncated"
    { cat "$FIX/packed"; printf 'padding'; } >"$FIX/padded"
    head -c $((packed_size - 16)) "$FIX/packed" >"$FIX/notrailer"
    cp "$FIX/packed" "$FIX/damaged"
    at=$((payload_at + (packed_size - payload_at) / 2))
    put_byte "$FIX/damaged" "$at" $((255 - $(byte_at "$FIX/packed" "$at")))
    cp "$FIX/packed" "$FIX/wrongcrc"
    at=$((packed_size - 1))
    put_byte "$FIX/wrongcrc" "$at" $(($(byte_at "$FIX/packed" "$at") ^ 1))
    printf 'MZ\x01\x02' >"$FIX/tiny"
    { head -c 80112 "$FIX/new"; tail -c +80113 "$FIX/old"; } >"$FIX/half"
    perl -e 'print "HELLO" x 100' >"$FIX/hello"
}

# ---- Game directories --------------------------------------------------------

put() { cp "$FIX/$2" "$1/$3"; }  # put DIR FIXTURE NAME

setup_success()      { put "$1" old tarvin.exe; put "$1" packed tvpatch.exe; }
setup_empty()        { put "$1" packed tvpatch.exe; }
setup_upgraded()     { put "$1" new tarvin.exe; put "$1" packed tvpatch.exe; }
setup_both()         { put "$1" old tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_second_only()  { put "$1" short tarvin.exe; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_bad_header()   { put "$1" oldbad tarvin.exe; put "$1" packed tvpatch.exe; }
setup_capitals()     { put "$1" old TARVIN.EXE; put "$1" packed tvpatch.exe; }
setup_all_capitals() { put "$1" old TARVIN.EXE; put "$1" packed TVPATCH.EXE; }
setup_mixed_case()   { put "$1" other TarVin.Exe; put "$1" old 'TARVIN#.EXE'; put "$1" packed TVPATCH.EXE; }
setup_readonly()     { setup_success "$1"; chmod a-w "$1/tarvin.exe"; }
setup_directory()    { mkdir "$1/tarvin.exe"; put "$1" old 'tarvin#.exe'; put "$1" packed tvpatch.exe; }
setup_own_missing()  { put "$1" old tarvin.exe; put "$1" packed setup.exe; }
setup_own_tiny()     { put "$1" old tarvin.exe; put "$1" packed setup.exe; put "$1" tiny tvpatch.exe; }
setup_other_name()   { put "$1" old tarvin.exe; put "$1" packed setup.exe; put "$1" packed tvpatch.exe; }
setup_own_readonly() { setup_success "$1"; chmod a-w "$1/tvpatch.exe"; }
setup_payload()      { put "$1" old tarvin.exe; put "$1" "$PAYLOAD" tvpatch.exe; }
# Files that only have the names of the program's own: nothing vouches for
# them, so they are the user's.
setup_foreign_names() {
    setup_success "$1"
    put "$1" other TV_ABC12.TMP
    put "$1" other TV_KEEP.TMP
    put "$1" other TV_NOTES.NEW
    : >"$1/TV_EMPTY.JNL"
}
setup_faulty()       { put "$1" old tarvin.exe; put "$1" packed_faulty tvpatch.exe; }

# Journals as a killed run leaves them, each state that the recovery at the
# start of a run finishes or undoes (the journal names the game file;
# "TV_ABCDE" is the id of that run's files), and journals that it must leave
# alone, written by tvfixture as the journaled path writes them.
journal_file() {  # journal_file FILE NAME CONTENTS: the commit record of a replacement of NAME by the fixture CONTENTS
    "$NATIVE/tests/faults/tvfixture" journal "$1" "$2" "$FIX/$3"
}
begun_file() {  # begun_file FILE NAME: the record a replacement of NAME writes before its new file
    "$NATIVE/tests/faults/tvfixture" begun "$1" "$2"
}
setup_committed()     { setup_success "$1"; journal_file "$1/TV_ABCDE.JNL" TARVIN.EXE new; put "$1" new TV_ABCDE.NEW; }
setup_written_part()  { setup_committed "$1"; put "$1" half tarvin.exe; }
# As the POSIX program writes it: the name in its own spelling.
setup_posix_journal() { setup_written_part "$1"; journal_file "$1/TV_ABCDE.JNL" tarvin.exe new; }
setup_journal_alone() { setup_upgraded "$1"; journal_file "$1/TV_ABCDE.JNL" TARVIN.EXE new; }
setup_journal_cut()   { setup_committed "$1"; head -c 20 "$1/TV_ABCDE.JNL" >"$1/TV_ABCDE.JNL.cut";
                        mv "$1/TV_ABCDE.JNL.cut" "$1/TV_ABCDE.JNL"; }
setup_new_alone()     { setup_success "$1"; put "$1" new TV_ABCDE.NEW; }
setup_begun()         { setup_success "$1"; begun_file "$1/TV_ABCDE.JNL" TARVIN.EXE; put "$1" half TV_ABCDE.NEW; }
# Without a check trailer the version the patch carries is known by decoding it.
setup_committed_notrailer() {
    setup_written_part "$1"
    put "$1" notrailer tvpatch.exe
}
# Only the version the patch carries is put in place, and no game file is made.
setup_other_version() { setup_success "$1"; journal_file "$1/TV_ABCDE.JNL" TARVIN.EXE hello; put "$1" hello TV_ABCDE.NEW; }
setup_absent_target() { setup_success "$1"; journal_file "$1/TV_ABCDE.JNL" 'TARVIN#.EXE' new; put "$1" new TV_ABCDE.NEW; }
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

# ---- What a directory holds -----------------------------------------------------

# A CRC-32 in perl, for reading journals back.
CRC32_PERL='sub crc32 { my $c = 0xFFFFFFFF; for my $b (unpack "C*", $_[0]) { $c ^= $b;
                 $c = $c & 1 ? ($c >> 1) ^ 0xEDB88320 : $c >> 1 for 1 .. 8; } return $c ^ 0xFFFFFFFF; }'
# What a journal says: "names:" and the name it replaces, in lower case, for
# a whole commit record; "begun:" and the name for a whole begun record;
# "earlier:" and the name for one of the format that renamed the game file
# aside; "cut" for a record cut short while it was first written (nothing,
# or the begun record's first bytes); else "damaged".
journal_of() {
    perl -e "$CRC32_PERL"'
        local $/; my $j = <STDIN>;
        if (length($j) > 17 && substr($j, 0, 3) eq "TVJ" && (substr($j, 3, 1) eq "\x02" || substr($j, 3, 1) eq "\x03")) {
            my $n = ord(substr($j, 16, 1));
            if (length($j) == 21 + $n && unpack("V", substr($j, 17 + $n)) == crc32(substr($j, 0, 17 + $n))) {
                print substr($j, 3, 1) eq "\x02" ? "names:" : "begun:", lc substr($j, 17, $n); exit;
            }
        }
        if ($j =~ /\ATVJ\x01(.)(.*)\z/s && ord($1) == length($2)) { print "earlier:", lc $2; exit }
        my $begun = "TVJ\x03" . "\0" x 12;
        if (length($j) < 17 && $j eq substr($begun, 0, length($j))) { print "cut"; exit }
        print "damaged"' <"$1"
}

# snapshot DIR: one line per entry, sorted: the name (in lower case under
# FOLD_CASE; the replacement's own files, whatever their id, as "temp",
# "journal", "journal.new" and "journal.old"), then "=" and what it is: a
# fixture's name, "dir", or for a journal what it says; " ro" follows for a
# file that grants write to nobody.
snapshot() {
    local dir=$1 mode size entry name upper ro
    while read -r mode size entry; do
        name=${entry##*/}
        [ "${FOLD_CASE:-0}" = 1 ] && name=${name,,}
        upper=$name
        [ "${FOLD_CASE:-0}" = 1 ] && upper=${name^^}
        if [[ $upper =~ ^TV_[A-Z0-9]{5}\.(TMP|JNL|NEW|OLD)$ ]]; then
            case ${BASH_REMATCH[1]} in
                TMP) name=temp ;;
                JNL) echo "journal=$(journal_of "$entry")"; continue ;;
                NEW) name=journal.new ;;
                OLD) name=journal.old ;;
            esac
        fi
        if [[ $mode == d* ]]; then echo "$name=dir"; continue; fi
        ro=""
        [[ $mode == *w* ]] || ro=" ro"
        echo "$name=$(content_of "$entry" "$size")$ro"
    done < <(shopt -s nullglob dotglob; entries=("$dir"/*); ((${#entries[@]})) && stat -L -c '%A %s %n' "${entries[@]}" 2>/dev/null) |
        sort
}

# expected_files LIST: a list of expected entries as a snapshot's lines
# joined by spaces: in any order, each " ro" kept with its entry, and in
# lower case under FOLD_CASE.
expected_files() {
    local list=$1 word words out=()
    [ "${FOLD_CASE:-0}" = 1 ] && list=$(printf '%s' "$list" | tr 'A-Z' 'a-z')
    read -r -a words <<<"$list"
    for word in "${words[@]}"; do
        if [ "$word" = ro ] && ((${#out[@]})); then out[-1]+=" ro"; else out+=("$word"); fi
    done
    ((${#out[@]})) && printf '%s\n' "${out[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
    return 0
}

# ---- Running and comparing the cases ---------------------------------------------

CR=$'\r'
NEW_FILES="tarvin.exe=new tvpatch.exe=packed"
OLD_FILES="tarvin.exe=old tvpatch.exe=packed"

case_no=0
declare -A NAME EXPECT_RC EXPECTED CHECK FAULT_OF OTHER_ONLY PARTIAL LEFT TEXT_OUTPUT

# new_case NAME EXPECT_RC EXPECTED [CHECK]: the next case's record and
# folders; its number in case_no.
new_case() {
    case_no=$((case_no + 1))
    NAME[$case_no]=$1
    EXPECT_RC[$case_no]=$2
    EXPECTED[$case_no]=$3
    CHECK[$case_no]=${4:-}
    local base=$WORK/c$case_no
    mkdir -p "$base/posix" "$base/$OTHER"
    # There before the run: DOS writes into an existing file in the case
    # it has, where it would make a new one in its capitals.
    : >"$base/out"
    : >"$base/rc"
    : >"$base/$OTHER_DIAG"
}

# The POSIX program of a variant: normal; faulty (the fault-injecting seam);
# journal (the same on the journaled path, as DOS replaces).
native_program() {
    case $1 in
        normal) echo "$NATIVE/driver/tvpatch" ;;
        faulty) echo "$NATIVE/driver/tvpatch_faulty" ;;
        journal) echo "$NATIVE/driver/tvpatch_journal_faulty" ;;
    esac
}

# run_posix N PROGRAM FAULT: the POSIX run of case N in its posix/, with
# ARGS, when set, as its one argument. Keys come through a pipe, as from a
# program or a script. The shell's own notice of a killed program is not
# wanted.
run_posix() {
    local base=$WORK/c$1
    (cd "$base/posix" && cat "$base/in" | TVPATCH_FAULT=$3 "$2" ${ARGS:+"$ARGS"} >"$base/posix.out" 2>"$base/posix.err") 2>/dev/null
    echo $? >"$base/posix.rc"
}

# scenario NAME SETUP INPUT EXPECT_RC "EXPECTED FILES" [PROGRAM] [VARIANT] [FAULT] [CHECK]
#   SETUP      a function that fills the directory given as its argument
#   INPUT      the keys (bytes) on standard input, then its end
#   EXPECT_RC  the exit code both must give; "-" for no expectation
#   EXPECTED   the entries both must leave (snapshot's lines, space
#              separated, in any order); "-" for no expectation
#   PROGRAM    the name under which the other system's program is started
#   VARIANT    normal, faulty or journal: the POSIX program (native_program)
#              and the other system's build that $SETUP puts there
#   FAULT      TVPATCH_FAULT for both runs
#   CHECK      a function of more checks, called with the case number
# ARGS, when set, is both programs' one argument; with TEXT=1 their output
# is a text, which each writes in its system's line ends (the other
# system's are CR LF), and is compared as such.
scenario() {
    local setup=$2 input=$3 program=${6:-tvpatch.exe} variant=${7:-normal} fault=${8:-}
    new_case "$1" "$4" "$5" "${9:-}"
    local n=$case_no base=$WORK/c$case_no
    FAULT_OF[$n]=$fault
    TEXT_OUTPUT[$n]=${TEXT:-}
    "$setup" "$base/posix"
    "$setup" "$base/$OTHER"
    printf '%s' "$input" >"$base/in"
    run_posix "$n" "$(native_program "$variant")" "$fault"
    run_other "$n" "$program" "$fault"
}

# rerun CASE POSIX_PROGRAM EXPECTED: a normal run, with no fault, in the
# directories that case CASE left; it must end with exit code 0 and leave
# EXPECTED. A case of the other system only is rerun there only.
rerun() {
    local k=$1 program=$2
    new_case "after ${NAME[$k]}, a normal run" 0 "$3"
    local n=$case_no base=$WORK/c$case_no
    rm -rf "$base/posix" "$base/$OTHER"
    mv "$WORK/c$k/$OTHER" "$base/"
    if [ -d "$WORK/c$k/posix" ]; then mv "$WORK/c$k/posix" "$base/"; else mkdir "$base/posix"; fi
    printf '\r\r' >"$base/in"
    OTHER_ONLY[$n]=${OTHER_ONLY[$k]:-}
    [ -n "${OTHER_ONLY[$n]}" ] || run_posix "$n" "$program" ""
    run_other "$n" tvpatch.exe ""
}

# compare_case N: both runs of case N against each other and against what
# the case expects, then its own checks; counts it. The checks find the
# snapshots of both directories in POSIX_SNAPSHOT and OTHER_SNAPSHOT.
compare_case() {
    local n=$1
    local base=$WORK/c$n name=${NAME[$n]} expect_rc=${EXPECT_RC[$n]} expected
    local prc orc ps os
    expected=$(expected_files "${EXPECTED[$n]}")
    orc=$(tr -d '\r\n' <"$base/rc")
    POSIX_SNAPSHOT=$(snapshot "$base/posix")
    OTHER_SNAPSHOT=$(snapshot "$base/$OTHER")
    ps=${POSIX_SNAPSHOT//$'\n'/ }
    os=${OTHER_SNAPSHOT//$'\n'/ }
    FAILED_NOW=0
    [ -n "$orc" ] || fail "$name" "the $OTHER run did not end (no exit code)"
    [ "$expect_rc" = "-" ] || [ "$orc" = "$expect_rc" ] || fail "$name" "$OTHER exit code $orc, expected $expect_rc"
    [ "${EXPECTED[$n]}" = "-" ] || [ "$os" = "$expected" ] || fail "$name" "$OTHER files [$os], expected [$expected]"
    if [ -z "${OTHER_ONLY[$n]:-}" ]; then
        prc=$(cat "$base/posix.rc")
        local posix_out=$base/posix.out
        if [ -n "${TEXT_OUTPUT[$n]:-}" ]; then
            sed 's/$/\r/' "$base/posix.out" >"$base/posix.text"
            posix_out=$base/posix.text
        fi
        if ! cmp -s "$posix_out" "$base/out"; then
            fail "$name" "standard output differs, $(cmp "$posix_out" "$base/out" 2>&1 | sed 's/.*: //')"
            echo "  posix ends: $(tail -c 120 "$posix_out" | cat -A)"
            echo "  $OTHER ends: $(tail -c 120 "$base/out" | cat -A)"
        fi
        if [ "$prc" != "$orc" ]; then
            fail "$name" "exit codes differ: posix $prc, $OTHER $orc"
            [ -s "$base/err" ] && echo "  $OTHER stderr: $(head -c 200 "$base/err" | tr '\n' ' ')"
        fi
        [ "$expect_rc" = "-" ] || [ "$prc" = "$expect_rc" ] || fail "$name" "posix exit code $prc, expected $expect_rc"
        [ "$ps" = "$os" ] || fail "$name" "files differ: posix [$ps], $OTHER [$os]"
        [ "${EXPECTED[$n]}" = "-" ] || [ "$ps" = "$expected" ] || fail "$name" "posix files [$ps], expected [$expected]"
    fi
    [ -n "${CHECK[$n]:-}" ] && "${CHECK[$n]}" "$n"
    # The case as it failed, before a rerun moves its directories on.
    [ "$FAILED_NOW" = 0 ] || cp -a "$base" "$WORK/failed-$n" 2>/dev/null
    tally "$name"
}

# ---- Checks of the fault sweeps ------------------------------------------------

# masked_listing FILE: the fault seam's listing in FILE, line ends without
# CR, the id of the replacement's files masked (each run draws its own), in
# capitals under FOLD_CASE. The DOS fault-seam build's stack report is no
# file operation.
masked_listing() {
    local fold=cat
    [ "${FOLD_CASE:-0}" = 1 ] && fold="tr a-z A-Z"
    tr -d '\r' <"$1" | grep -v '^stack high-water ' | sed -E 's/TV_[A-Za-z0-9]{5}\./TV_XXXXX./g' | $fold
}

# same_listing N: both programs made the same file operations in the same
# order (TVPATCH_FAULT=list).
same_listing() {
    local base=$WORK/c$1
    if ! cmp -s <(masked_listing "$base/posix.err") <(masked_listing "$base/$OTHER_DIAG"); then
        fail "${NAME[$1]}" "operation lists differ:"
        diff <(masked_listing "$base/posix.err") <(masked_listing "$base/$OTHER_DIAG") | head -20
    fi
    grep -q '^seam 1 ' "$base/posix.err" || fail "${NAME[$1]}" "no operations listed"
    return 0
}

# target_sound N (a check of compare_case): after a fault at any operation (TVPATCH_FAULT n:once,
# n:from, n:short or n:full), a break just before it (n:break) or a kill
# (n:kill), as the case was run (its checks may run later, in a round), the
# game file is the old or the new version; on the journaled path, once the
# commit record is written, anything beside the journal and the new file
# that let the next run finish the copy, or beside the journal and the new
# game file the new file cut to nothing before its removal. Of our own
# files only these stay:
# after a kill on the journaled path also the journal's begun record with or
# without its new file, or the journal cut short while it was first written;
# on the atomic path nothing, as the temp file had no name. Notes in PARTIAL
# a game file written in part, and in LEFT a case whose next run has work to
# do.
target_sound() {
    local n=$1 side snap state line committed journaled=${JOURNALED_PATH:-0}
    local mode=${FAULT_OF[$1]#*:}
    for side in posix "$OTHER"; do
        snap=$POSIX_SNAPSHOT
        [ "$side" = posix ] || snap=$OTHER_SNAPSHOT
        committed=""
        [ "$journaled" = 1 ] && grep -q '^journal=names:tarvin\.exe$' <<<"$snap" &&
            grep -q '^journal\.new=new$' <<<"$snap" && committed=1
        state=$(grep '^tarvin\.exe=' <<<"$snap" || true)
        case "$state" in
            tarvin.exe=old | tarvin.exe=new) ;;
            *) if [ -n "$committed" ]; then
                   PARTIAL[$n]=1
               else
                   fail "${NAME[$n]}" "$side: target left as [$state] without the journal and new file to finish it [$snap]"
               fi ;;
        esac
        while read -r line; do
            case "$journaled:$line" in
                ?: | ?:tarvin.exe=* | ?:tvpatch.exe=packed_faulty | 1:journal=names:tarvin.exe) ;;
                1:journal.new=new)
                    grep -q '^journal=' <<<"$snap" || fail "${NAME[$n]}" "$side: $line without its journal" ;;
                1:journal.new=zeros)
                    # Cut to nothing before its removal, once the game file was checked.
                    { grep -q '^journal=names:tarvin\.exe$' <<<"$snap" && grep -q '^tarvin\.exe=new$' <<<"$snap"; } ||
                        [ "$mode" = kill ] || fail "${NAME[$n]}" "$side: [$line] left by a run that was not killed" ;;
                1:journal=begun:tarvin.exe | 1:journal=cut | 1:journal.new=*)
                    [ "$mode" = kill ] || fail "${NAME[$n]}" "$side: [$line] left by a run that was not killed" ;;
                *) fail "${NAME[$n]}" "$side: stray file [$line]" ;;
            esac
        done <<<"$snap"
    done
    grep -q -v -e '^$' -e '^tarvin\.exe=' -e '^tvpatch\.exe=' <<<"$POSIX_SNAPSHOT"$'\n'"$OTHER_SNAPSHOT" && LEFT[$n]=1
    [ -n "${PARTIAL[$n]:-}" ] && LEFT[$n]=1
    return 0
}

# proofless_left N: what of case N's files no record vouches for, so that the
# next run leaves it where it is: " journal=cut" for a journal cut short
# while it was first written (no new file was made yet), else nothing.
proofless_left() {
    snapshot "$WORK/c$1/$OTHER" | grep -q '^journal=cut$' && printf ' journal=cut'
    return 0
}

# ---- The scenarios both suites run --------------------------------------------------

common_scenarios() {
    scenario "success" setup_success "$CR$CR" 0 "$NEW_FILES"
    scenario "success, input ends at once" setup_success "" 0 "$NEW_FILES"
    scenario "success, a cursor key answers both waits" setup_success "$CURSOR_KEY" 0 "$NEW_FILES"
    scenario "nothing found" setup_empty "$CR" 0 "tvpatch.exe=packed"
    scenario "already upgraded" setup_upgraded "$CR" 0 "$NEW_FILES"
    scenario "both names present" setup_both "$CR$CR" 0 "tarvin#.exe=old $NEW_FILES"
    scenario "only tarvin#.exe" setup_second_only "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=short tvpatch.exe=packed"
    scenario "right size, wrong header" setup_bad_header "$CR" 0 "tarvin.exe=oldbad tvpatch.exe=packed"
    scenario "capital names" setup_capitals "$CR$CR" 0 "TARVIN.EXE=new tvpatch.exe=packed"
    scenario "capital names, own file too" setup_all_capitals "$CR$CR" 0 "TARVIN.EXE=new TVPATCH.EXE=packed"
    scenario "mixed-case names, own file in capitals" setup_mixed_case "$CR$CR" 0 \
        "TARVIN#.EXE=new TVPATCH.EXE=packed TarVin.Exe=other"
    scenario "read-only target" setup_readonly "$CR" 0 "tarvin.exe=old ro tvpatch.exe=packed"
    scenario "directory named tarvin.exe" setup_directory "$CR$CR" 0 "tarvin#.exe=new tarvin.exe=dir tvpatch.exe=packed"
    scenario "tvpatch.exe missing (program under another name)" setup_own_missing "$CR" 1 \
        "setup.exe=packed tarvin.exe=old" setup.exe
    scenario "tvpatch.exe shorter than 6 bytes (program under another name)" setup_own_tiny "$CR" 1 \
        "setup.exe=packed tarvin.exe=old tvpatch.exe=tiny" setup.exe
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
    scenario "files with the names of ours kept" setup_foreign_names "$CR$CR" 0 \
        "TV_KEEP.TMP=other journal.new=other journal=cut temp=other $NEW_FILES"
    # Asked for its help or version in a game directory, each answers the
    # same text, takes no key and touches nothing; any other argument is
    # ignored.
    local argument
    for argument in --help -h '/?' --version; do
        ARGS=$argument TEXT=1 scenario "argument $argument" setup_success "$CR$CR" 0 "$OLD_FILES"
    done
    ARGS=--upgrade scenario "another argument, ignored" setup_success "$CR$CR" 0 "$NEW_FILES"

    scenario "journal, target untouched (copied)" setup_committed "$CR" 0 "$NEW_FILES"
    scenario "journal, target written in part (copied again)" setup_written_part "$CR" 0 "$NEW_FILES"
    scenario "journal as the POSIX program writes it" setup_posix_journal "$CR" 0 "$NEW_FILES"
    scenario "journal alone, copy done" setup_journal_alone "$CR" 0 "$NEW_FILES"
    scenario "journal cut short (left alone)" setup_journal_cut "$CR$CR" 0 "journal.new=new journal=damaged $NEW_FILES"
    scenario "new file without a journal (left alone)" setup_new_alone "$CR$CR" 0 "journal.new=new $NEW_FILES"
    scenario "journal begun, new file in part (undone)" setup_begun "$CR$CR" 0 "$NEW_FILES"
    scenario "journal of tarvin#.exe" setup_second_name "$CR" 0 "tarvin#.exe=new tarvin.exe=short tvpatch.exe=packed"
    scenario "journal, patch without trailer (decoded for its version)" setup_committed_notrailer "$CR" 0 \
        "tarvin.exe=new tvpatch.exe=notrailer"
    scenario "journal of another version (left alone)" setup_other_version "$CR$CR" 0 \
        "journal.new=hello journal=names:tarvin.exe $NEW_FILES"
    scenario "journal of an absent tarvin#.exe (not made)" setup_absent_target "$CR$CR" 0 \
        "journal.new=new journal=names:tarvin#.exe $NEW_FILES"
    scenario "journal naming another directory" setup_foreign_journal "$CR$CR" 0 \
        "journal.new=new journal=names:..\\tarvin.exe $NEW_FILES"
    scenario "journal of the earlier format (left alone)" setup_earlier_format "$CR" 0 \
        "journal.old=old journal=earlier:tarvin.exe tvpatch.exe=packed"
}
