# How every shell suite begins: its arguments, the files of the build it
# runs, the tools without which it is skipped, its scratch directory and the
# game fixtures. Sourced, not run, first thing; it brings side_by_side.sh.
#
#   suite_args COUNT USAGE "$@"    ends with 2 and the usage unless there are
#                                  COUNT arguments
#   suite_need_files FILE...       ends with 2 naming the first one missing
#   suite_need_tools WHAT TOOL...  ends with 77, CTest's "skipped", saying that
#                                  WHAT need the tools that are missing
#   suite_scratch NAME             WORK: a fresh scratch directory, removed at
#                                  the end (KEEP=1 keeps it and says where);
#                                  a suite's suite_before_cleanup runs first
#   suite_fixtures                 FIX: the game fixtures (make_game_fixtures)
#   suite_tvpack ARGS...           runs $TVPACK; ends with 2 and its output if
#                                  it fails
set -u
export LC_ALL=C
. "$(dirname "${BASH_SOURCE[0]}")/side_by_side.sh"

suite_args() {
    local count=$1 usage=$2
    shift 2
    if [ $# -ne "$count" ]; then
        echo "usage: $0 $usage" >&2
        exit 2
    fi
}

suite_need_files() {
    local f
    for f; do
        [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
    done
}

# fsck.fat and mkfs.fat live in /usr/sbin, which a user's PATH may lack.
suite_need_tools() {
    local what=$1 missing=() tool
    shift
    PATH=$PATH:/usr/sbin:/sbin
    for tool; do command -v "$tool" >/dev/null || missing+=("$tool"); done
    [ ${#missing[@]} -eq 0 ] && return
    local them=them
    [ ${#missing[@]} -eq 1 ] && them=it
    echo "skipped: $what need ${missing[*]} (scripts/setup.sh installs $them)"
    exit 77
}

suite_scratch() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/tvpatch-$1.XXXXXX") || exit 2
    chmod 755 "$WORK"
    trap suite_cleanup EXIT
    unset TVPATCH_FAULT TVPATCH_LOG
}

suite_cleanup() {
    if declare -F suite_before_cleanup >/dev/null; then suite_before_cleanup; fi
    if [ -n "${KEEP:-}" ]; then echo "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}

suite_fixtures() {
    FIX=$WORK/fix
    mkdir -p "$FIX"
    make_game_fixtures "$FIX"
}

suite_tvpack() {
    if ! "${TVPACK:?}" "$@" >>"$WORK/pack.log" 2>&1; then
        echo "tvpack $1 failed:" >&2
        cat "$WORK/pack.log" >&2
        exit 2
    fi
}
