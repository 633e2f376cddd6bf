# Shared by the suites that run another system's upgrade program beside the
# POSIX one (tests/wine/run.sh, tests/dos/run.sh, whose scenarios are in
# scenarios.sh) and by the DOSBox suites on FAT images and in the window:
# the game fixtures they compare on, what a file holds, byte poking, the MZ
# header's load-image length, the program's output without its counts, and
# the pass/fail tally. Sourced, not run; a suite that asks for the
# load-image length sets EXEINFO to the build's tools/exeinfo.

# make_game_fixtures DIR: the files every suite needs, by fixture name.
#   old     version 1.5: its 16 header bytes, then deterministic noise to
#           160,096 bytes
#   new     version 1.6: 160,224 bytes of text lines and noise, compressible
#           like a program
#   oldbad  the right size, the wrong first byte
#   short   one byte short of version 1.5
#   other   a file that is no version of the game
make_game_fixtures() {
    local dir=$1
    perl -e 'srand(15); print pack("C*", 0x4D,0x5A,0x60,0x01,0x39,0x01,0x09,0x0B,0xC4,0x02,0x8B,0x07,0x8B,0xA7,0xDD,0x27);
             print pack("C*", map { int rand 256 } 1 .. 160096 - 16);' >"$dir/old"
    perl -e 'srand(16); my $s = "MZ";
             while (length($s) < 160224) { $s .= rand() < 0.5 ? "line " . int(rand 1000) . " of the new game\r\n"
                                                               : pack("C*", map { int rand 256 } 1 .. 40); }
             print substr($s, 0, 160224);' >"$dir/new"
    { printf 'X'; tail -c +2 "$dir/old"; } >"$dir/oldbad"
    head -c 160095 "$dir/old" >"$dir/short"
    printf 'not the game' >"$dir/other"
}

# content_of FILE [SIZE]: the name of the fixture in $FIX that FILE (of
# SIZE bytes, when the caller knows) holds, "zeros" for a file of zero
# bytes only, or else a short checksum. Only fixtures of its size are
# compared, so a suite's many snapshots stay cheap.
content_of() {
    local size=${2:-} fixture_size fixture
    [ -n "$size" ] || size=$(stat -L -c %s "$1")
    while read -r fixture_size fixture; do
        [ "$fixture_size" = "$size" ] && cmp -s "$1" "$fixture" && { echo "${fixture##*/}"; return; }
    done < <(stat -c '%s %n' "$FIX"/*)
    if cmp -s "$1" <(head -c "$size" /dev/zero); then echo zeros; return; fi
    echo "md5:$(md5sum <"$1" | cut -c1-12)"
}

put_byte() {  # put_byte FILE OFFSET VALUE
    printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
byte_at() { od -A n -t u1 -j "$2" -N 1 "$1" | tr -d ' '; }  # byte_at FILE OFFSET

# stub_length FILE: the load-image size that the MZ header of FILE gives,
# where its payload begins.
stub_length() { "${EXEINFO:?}" load-image "$1"; }

# without_counts FILE: standard output with the progress counts (digits
# ending in a CR alone) left out.
without_counts() { perl -pe 's/[0-9]+\r(?!\n)//g' "$1"; }

# A case passes when none of its checks failed: each case sets FAILED_NOW=0,
# its checks call fail, and tally counts it.
passed=0
failed=0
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
