#!/usr/bin/env bash
# Runs the DOS upgrade program as a player does: in DOSBox's window (under
# Xvfb), at a 386's speed (cycles=3000), with keys typed on DOSBox's
# keyboard (xdotool), and compares the screen it leaves with the one it
# must show. SCRDUMP (tests/dos/tools) copies the text screen to a file
# after the program has ended; BRKKEY, resident before it, turns F12 into a
# Ctrl-Break, which DOSBox cannot send itself. Each case waits for what the
# screen shows (a key wait, the counts of the decode) before it types.
#
# The cases: any key and a function key at the waits, nothing found, and a
# break, Ctrl-C and Ctrl-Break, at each wait, during the decode and while
# the new file is copied into the game file: exit code 255, "^C" on the
# screen, the game file old before the commit point and new after it (with
# "Tarvin upgraded!" shown first), and no file of ours left.
#
# Usage: tests/dos/window.sh BUILD_DIR
#   BUILD_DIR holds driver/tvpatch, tools/tvpack and the DOS tools,
#   dos/tests/dos/tools/scrdump.com and brkkey.com
# Needs dosbox, Xvfb, xdotool, perl; without them it says so and ends with
# 77, CTest's code for a skipped test.
# Every case is listed with its result (VERBOSE= lists only the failures).
# KEEP=1 keeps the scratch directory, DOS_SESSIONS=N sets how many windows
# run at once (default 4).
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../lib/suite.sh"
. "$HERE/../lib/dosbox.sh"
. "$HERE/../lib/window.sh"

suite_args 1 BUILD_DIR "$@"
BUILD=$(cd "$1" && pwd) || exit 2
TOOLS=$BUILD/dos/tests/dos/tools
suite_need_files "$BUILD/driver/tvpatch" "$BUILD/tools/tvpack" "$TOOLS/scrdump.com" "$TOOLS/brkkey.com"
suite_need_tools "the player's window cases" dosbox Xvfb xdotool perl
VERBOSE=${VERBOSE-1}
SESSIONS=${DOS_SESSIONS:-4}

suite_scratch window
dosbox_conf "$WORK/386.conf" 3000

suite_fixtures
TVPACK=$BUILD/tools/tvpack
suite_tvpack build --new "$FIX/new" -o "$FIX/packed"

# The screens, row by row from the top; the rows below are empty. The start
# lines are the POSIX program's own.
mkdir "$WORK/empty"
(cd "$WORK/empty" && "$BUILD/driver/tvpatch" </dev/null 2>/dev/null | head -n 4 | tr -d '\r' >../start.txt)
mapfile -t START <"$WORK/start.txt"
FOUND=("${START[@]}" "-Found file(s) to upgrade" "Press Any Key")
SUCCESS=("${FOUND[@]}" "Tarvin upgraded!" "Press Any Key")
SORRY=("${START[@]}" "-Sorry Can NOT find Tarvin V1.5 to upgrade" "Press Any Key")
# A break in the decode: "^C" where the count stood, over its first digits.
declare -A SCREEN=(
    [success]=$(printf '%s\n' "${SUCCESS[@]}")
    [sorry]=$(printf '%s\n' "${SORRY[@]}")
    [break-found]=$(printf '%s\n' "${FOUND[@]}" "^C")
    [break-last]=$(printf '%s\n' "${SUCCESS[@]}" "^C")
    [break-sorry]=$(printf '%s\n' "${SORRY[@]}" "^C")
    [break-decode]=$(printf '%s\n' "${FOUND[@]}" "^C<digits>")
)

# What the screen shows, as screen_watch.pl sees it: a key wait after the
# game was found, after nothing was found, the decode's counts, and the
# key wait after the upgrade.
AT_FOUND='until:$r[4] == 25 && $r[5] == 13 && $r[6] == 0'
AT_SORRY='until:$r[4] == 42 && $r[5] == 13 && $r[6] == 0'
IN_DECODE='until:$r[6] >= 1 && $r[6] <= 6 && $r[7] == 0'
AT_LAST='until:$r[6] == 16 && $r[7] == 13'
# Past the commit point, as the game directory shows it (run_case puts
# the case's directory in for DIR).
IN_COPY='committed:DIR'

# name | game directory | steps typed and waited for | exit code | screen | game file
CASES=(
    "any key at both waits|game|$AT_FOUND;key:a;$AT_LAST;key:Return|0|success|new"
    "a function key answers both waits|game|$AT_FOUND;key:F1|0|success|new"
    "nothing found|empty|$AT_SORRY;key:space|0|sorry|-"
    "Ctrl-C at the first wait|game|$AT_FOUND;key:ctrl+c|255|break-found|old"
    "Ctrl-C at the last wait|game|$AT_FOUND;key:a;$AT_LAST;key:ctrl+c|255|break-last|new"
    "Ctrl-C at the wait after nothing found|empty|$AT_SORRY;key:ctrl+c|255|break-sorry|-"
    "Ctrl-C during the decode|game|$AT_FOUND;key:a;$IN_DECODE;key:ctrl+c|255|break-decode|old"
    "Ctrl-Break at the first wait|game|$AT_FOUND;key:F12|255|break-found|old"
    "Ctrl-Break during the decode|game|$AT_FOUND;key:a;$IN_DECODE;key:F12|255|break-decode|old"
    "Ctrl-C during the copy|game|$AT_FOUND;key:a;$IN_COPY;key:ctrl+c|255|break-last|new"
    "Ctrl-Break during the copy|game|$AT_FOUND;key:a;$IN_COPY;key:F12|255|break-last|new"
)

# run_case N ROW: one case in an X server and a DOSBox of its own; the
# program's exit code goes to RC, the screen to SCREEN.BIN.
run_case() {
    local n=$1 name setup steps dir=$WORK/c$1/host
    IFS='|' read -r name setup steps _ <<<"$2"
    mkdir -p "$dir"
    cp "$FIX/packed" "$dir/TVPATCH.EXE"
    [ "$setup" = game ] && cp "$FIX/old" "$dir/TARVIN.EXE"
    cp "$TOOLS/scrdump.com" "$dir/SCRDUMP.COM"
    cp "$TOOLS/brkkey.com" "$dir/BRKKEY.COM"
    dosbox_batch "$dir/RUN.BAT" "BRKKEY" "TVPATCH" "$(dosbox_rc_lines C:\\RC)" "SCRDUMP C:\\SCREEN.BIN"
    dosbox_give "$WORK/c$n"
    window_start "c$n" || return
    local xserver=$WINDOW_PID
    if window_dosbox_start "$WORK/386.conf" "$dir" RUN.BAT; then
        local step_list
        IFS=';' read -r -a step_list <<<"${steps//committed:DIR/committed:$dir}"
        window_watch --timeout 60 "${step_list[@]}" 2>"$WORK/c$n/watch.err" ||
            echo "the screen never showed what was awaited" >"$WORK/c$n/stuck"
        dosbox_kill_when "$DOSBOX_PID" 60 false
        [ "$DOSBOX_END" = ended ] || echo "DOSBox did not end" >>"$WORK/c$n/stuck"
    else
        echo "DOSBox did not open its window" >"$WORK/c$n/stuck"
    fi
    window_stop "$xserver"
}

for i in "${!CASES[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$SESSIONS" ]; do wait -n; done
    run_case "$((i + 1))" "${CASES[$i]}" &
done
wait

for i in "${!CASES[@]}"; do
    n=$((i + 1))
    dir=$WORK/c$n/host
    IFS='|' read -r name setup steps rc screen game <<<"${CASES[$i]}"
    FAILED_NOW=0
    [ ! -s "$WORK/c$n/stuck" ] || fail "$name" "$(cat "$WORK/c$n/stuck") $(cat "$WORK/c$n/watch.err" 2>/dev/null)"
    got=$(tr -d '\r\n ' <"$dir/RC" 2>/dev/null)
    [ "$got" = "$rc" ] || fail "$name" "exit code [$got], expected $rc"
    if [ -f "$dir/SCREEN.BIN" ]; then
        # (The empty rows at the bottom go with the substitution's line ends.)
        shown=$(screen_text "$dir/SCREEN.BIN")
        [ "$screen" != break-decode ] || shown=$(sed -E '7s/^\^C[0-9]*$/^C<digits>/' <<<"$shown")
        if [ "$shown" != "${SCREEN[$screen]}" ]; then
            fail "$name" "the screen differs from the $screen screen:"
            diff <(printf '%s\n' "${SCREEN[$screen]}") <(printf '%s\n' "$shown") | sed 's/^/    /'
        fi
    else
        fail "$name" "no screen was read back"
    fi
    if [ "$game" != - ]; then
        if cmp -s "$dir/TARVIN.EXE" "$FIX/$game"; then :
        elif cmp -s "$dir/TARVIN.EXE" "$FIX/old"; then fail "$name" "the game file is old, expected $game"
        elif cmp -s "$dir/TARVIN.EXE" "$FIX/new"; then fail "$name" "the game file is new, expected $game"
        else fail "$name" "the game file is neither old nor new"; fi
    fi
    left=$(cd "$dir" && ls | grep -i '^TV_' | tr '\n' ' ')
    [ -z "$left" ] || fail "$name" "left behind: $left"
    tally "$name"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
