# Running DOSBox from the tests and benchmarks: its configuration, the
# unprivileged user it runs as when we are root, and one headless session.
# Sourced, not run; needs WORK, a scratch directory, set first.
#
# As root, DOSBox runs as the user nobody, so that what it may write is
# what a player's DOS could write, and nothing the suite needs root for
# hides behind it; the files it is to write are handed to that user.

DOSBOX_AS_USER=()
DOSBOX_OWNER=""
if [ "$(id -u)" -eq 0 ]; then
    DOSBOX_AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    DOSBOX_OWNER=65534:65534
fi

# dosbox_conf FILE CYCLES: a 386 at CYCLES (a number, or max) with 4 MiB,
# no sound and no XMS, EMS or UMBs, drawn on a plain SDL surface.
dosbox_conf() {
    cat >"$1" <<EOF
[sdl]
output=surface
[dosbox]
memsize=4
[cpu]
core=normal
cputype=386
cycles=$2
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
xms=false
ems=false
umb=false
EOF
}

# dosbox_give PATH...: lets DOSBox's user write these files and folders.
dosbox_give() {
    [ -z "$DOSBOX_OWNER" ] || chown -R "$DOSBOX_OWNER" "$@"
}

# dosbox_home: a home of DOSBox's own (it writes its settings there).
dosbox_home() {
    if [ ! -d "$WORK/dosbox-home" ]; then
        mkdir -p "$WORK/dosbox-home"
        dosbox_give "$WORK/dosbox-home"
    fi
    echo "$WORK/dosbox-home"
}

# dosbox_batch FILE LINE...: a DOS batch file of these lines, CR LF ended,
# that echoes nothing and ends DOSBox at its end.
dosbox_batch() {
    local file=$1
    shift
    { echo "@ECHO OFF"; printf '%s\n' "$@"; echo "EXIT"; } | sed 's/$/\r/' >"$file"
}

# dosbox_rc_lines RCFILE: batch lines that write the exit code of the
# program run just before them to RCFILE (a DOS name): 0, 1, 255, or
# "other".
dosbox_rc_lines() {
    local rc=$1 tag=R$RANDOM
    printf '%s\n' "IF ERRORLEVEL 255 GOTO ${tag}_255" "IF ERRORLEVEL 2 GOTO ${tag}_OTHER" \
        "IF ERRORLEVEL 1 GOTO ${tag}_1" "ECHO 0>$rc" "GOTO ${tag}_END" \
        ":${tag}_255" "ECHO 255>$rc" "GOTO ${tag}_END" ":${tag}_OTHER" "ECHO other>$rc" "GOTO ${tag}_END" \
        ":${tag}_1" "ECHO 1>$rc" ":${tag}_END"
}

# The environment DOSBox runs in: its own home, SDL's dummy drivers unless
# DOSBOX_VIDEO names a real one (x11, with DISPLAY set), and the words of
# DOSBOX_ENV_MORE (VAR=VALUE, no blanks in them).
dosbox_env() {
    echo "HOME=$(dosbox_home) SDL_VIDEODRIVER=${DOSBOX_VIDEO:-dummy} SDL_AUDIODRIVER=dummy ${DOSBOX_ENV_MORE:-}"
}

# dosbox_start CONF HOSTDIR BATCH: starts DOSBox in the background with
# HOSTDIR as drive C:, running C:\BATCH, its messages in HOSTDIR.log; its
# pid is in DOSBOX_PID. The pid is DOSBox's own (the subshell and setpriv
# both give it their place), so a test may kill DOSBox itself.
dosbox_start() {
    (exec env $(dosbox_env) "${DOSBOX_AS_USER[@]}" dosbox -conf "$1" -c "mount c $2" -c "c:" -c "$3" \
        >"$2.log" 2>&1 </dev/null) &
    DOSBOX_PID=$!
}

# dosbox_run CONF HOSTDIR BATCH [SECONDS]: the same in the foreground, ended
# after SECONDS (default 300); the exit code is timeout's.
dosbox_run() {
    env $(dosbox_env) timeout "${4:-300}" "${DOSBOX_AS_USER[@]}" dosbox -conf "$1" -c "mount c $2" -c "c:" \
        -c "$3" >"$2.log" 2>&1 </dev/null
}

# dosbox_kill_when PID SECONDS CONDITION...: waits until the command
# CONDITION succeeds, trying every 0.05 s, then kills DOSBox (PID, started
# by this shell) with SIGKILL, which loses what it has not yet written, as
# a power cut does. DOSBOX_END says how it went: killed, ended (DOSBox
# ended first) or never (SECONDS passed; killed all the same).
dosbox_kill_when() {
    local pid=$1 ticks=$(($2 * 20)) t=0
    shift 2
    DOSBOX_END=never
    while [ $t -lt $ticks ]; do
        if "$@"; then
            DOSBOX_END=killed
            break
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            DOSBOX_END=ended
            break
        fi
        sleep 0.05
        t=$((t + 1))
    done
    [ "$DOSBOX_END" = ended ] || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}
