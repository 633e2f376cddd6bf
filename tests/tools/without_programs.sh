#!/usr/bin/env bash
# tvpack built without the DOS or the Windows upgrade program
# (TV_BUILD_DOS_PROGRAM=OFF, TV_BUILD_WINDOWS_PROGRAM=OFF): a build that
# needs the program it lacks is refused in one line before anything is
# written; one that does not makes a sound patch as always.
#
# Usage: without_programs.sh TVPACK HAS_DOS HAS_WINDOWS (each 1 or 0)
set -u
tvpack=$1 has_dos=$2 has_windows=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tvpack-without.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
perl -e 'print "MZ", map { "line $_ of the new version\r\n" } 1 .. 2000' >new.bin
perl -e 'print "MZ", "\0" x 510' >stub.exe
cp stub.exe windows.exe  # no PE: refused for what it is, never for a missing program
files=$(ls)
no_dos="tvpack: this tvpack was built without the DOS program (TV_BUILD_DOS_PROGRAM=OFF): give --stub STUB"
no_windows="tvpack: this tvpack was built without the Windows program (TV_BUILD_WINDOWS_PROGRAM=OFF): give --windows WINDOWS, --dos-only or --stub STUB"
failed=0
fail() { echo "FAIL build $options: $*"; failed=1; }

# NEEDS_DOS NEEDS_WINDOWS OPTIONS
while read -r needs_dos needs_windows options; do
    expected=""
    if [ "$needs_dos" = 1 ] && [ "$has_dos" = 0 ]; then expected=$no_dos
    elif [ "$needs_windows" = 1 ] && [ "$has_windows" = 0 ]; then expected=$no_windows; fi
    rm -f patch.exe
    # shellcheck disable=SC2086
    "$tvpack" build --new new.bin -o patch.exe $options >out 2>err
    rc=$?
    if [ -n "$expected" ]; then
        [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
        [ "$(cat err)" = "$expected" ] || fail "said [$(cat err)], expected [$expected]"
        [ ! -s out ] || fail "wrote to standard output"
        [ "$(ls | grep -v -x -e out -e err)" = "$files" ] || fail "left [$(ls | tr '\n' ' ')]"
    else
        grep -q 'built without' err && fail "refused: $(cat err)"
        if [ "$options" != "--windows windows.exe" ]; then
            [ "$rc" = 0 ] || fail "exit code $rc: $(cat err)"
            "$tvpack" inspect patch.exe | grep -q '^result: sound$' || fail "the patch is not sound"
        fi
    fi
done <<'TABLE'
1 1
1 0 --dos-only
1 0 --windows windows.exe
0 0 --stub stub.exe
TABLE
[ "$failed" = 0 ] && echo "tvpack without the DOS program: $([ "$has_dos" = 1 ] && echo no || echo yes)," \
    "without the Windows program: $([ "$has_windows" = 1 ] && echo no || echo yes): all builds as expected"
exit "$failed"
