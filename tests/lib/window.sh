# DOSBox in a real window, for the tests and the benchmark that need what a
# player sees: an X server of its own (Xvfb, on a display it picks itself),
# keys typed with xdotool, and the screen read back from Xvfb's frame
# buffer, which it keeps in a file. Sourced, not run; needs WORK, and
# tests/lib/dosbox.sh sourced first.
#
# DOSBox draws the 80x25 text screen at 640x400 from the window's top left
# corner (no window manager moves it), 8x16 pixels a character, so which
# text rows hold something, and how far they reach, can be read off the
# pixels without reading the letters; screen_watch.pl does that.

WINDOW_WATCH=$(dirname "${BASH_SOURCE[0]}")/screen_watch.pl

# window_start NAME: an X server for one DOSBox; sets WINDOW_DISPLAY,
# WINDOW_FB (its frame buffer file) and WINDOW_PID.
window_start() {
    local dir=$WORK/x-$1
    mkdir -p "$dir"
    Xvfb -displayfd 3 -screen 0 640x400x24 -fbdir "$dir" -nolisten tcp -noreset 3>"$dir/display" \
        >"$dir/xvfb.log" 2>&1 </dev/null &
    WINDOW_PID=$!
    local t=0
    while [ ! -s "$dir/display" ] || [ ! -f "$dir/Xvfb_screen0" ]; do
        sleep 0.05
        t=$((t + 1))
        [ $t -lt 200 ] || { echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; return 1; }
    done
    WINDOW_DISPLAY=:$(tr -d '\n' <"$dir/display")
    WINDOW_FB=$dir/Xvfb_screen0
}

window_stop() {  # window_stop PID
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# window_dosbox_start CONF HOSTDIR BATCH: DOSBox in the window of the X
# server started last, as dosbox_start starts it; waits for its window and
# gives it the keyboard. DOSBOX_PID as there.
window_dosbox_start() {
    DISPLAY=$WINDOW_DISPLAY DOSBOX_VIDEO=x11 dosbox_start "$@"
    local t=0 window=""
    while [ -z "$window" ]; do
        window=$(DISPLAY=$WINDOW_DISPLAY xdotool search --class dosbox 2>/dev/null | head -1)
        [ -n "$window" ] && break
        sleep 0.05
        t=$((t + 1))
        [ $t -lt 400 ] || { echo "no DOSBox window" >&2; return 1; }
    done
    DISPLAY=$WINDOW_DISPLAY timeout 10 xdotool windowfocus --sync "$window" 2>/dev/null
}

# window_watch ARGS...: screen_watch.pl on the current frame buffer, keys
# typed on the current display.
window_watch() {
    DISPLAY=$WINDOW_DISPLAY perl "$WINDOW_WATCH" "$WINDOW_FB" "$@"
}

# screen_text FILE: the 25 text rows of a SCRDUMP file, blanks at their
# ends left out.
screen_text() {
    perl -e 'local $/; my $s = <STDIN>;
             for my $row (0 .. 24) {
                 my $line = join "", map { substr($s, ($row * 80 + $_) * 2, 1) } 0 .. 79;
                 $line =~ s/[ \0]+$//;
                 print "$line\n";
             }' <"$1"
}
