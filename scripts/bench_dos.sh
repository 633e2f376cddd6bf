#!/usr/bin/env bash
# How long a player waits for the upgrade in DOSBox at its default speed
# (cycles=3000, roughly a 386 of the game's time), for two versions 1.6 of
# 160,224 bytes: slices of this machine's C library (x86-64 code), one that
# packs to about 48 % and one to about 57 %. For each:
#   * a whole run of the DOS patch program, less DOSBox's own start-up
#     (measured with an empty run), best of TV_BENCH_RUNS (default 3);
#   * the instructions of its upgrade, counted exactly and by part (the
#     decode, the sink's CRC, the read-back, the copy, the rest): the whole
#     program as the DOS program builds it over a game directory in memory
#     (bench/dos_upgrade_count.cpp: the DOS build's compiler and flags,
#     32-bit code for Linux instead of 16-bit code for DOS, which differ
#     only in size prefixes), under valgrind's callgrind; the same count
#     every run, where DOSBox's timing moves with the machine's load. At
#     cycles=3000 DOSBox runs about 3,000 of them a millisecond;
#   * the stack's high-water mark in that run (from the fault-seam build,
#     which reports it).
# Then the DOS program's code size and data segment use, and the same
# upgrades as a player waits for them: DOSBox in a window (under Xvfb), the
# key typed at "Press Any Key", timed until the screen shows the first count
# and until it shows "Tarvin upgraded!", read off the window's pixels
# (tests/lib/screen_watch.pl, a few milliseconds a look); in the game
# directory on the host, and on a FAT16 hard-disk image that DOSBox's own
# FAT driver writes. Without Xvfb and xdotool (or mtools for the image),
# clang-14 or valgrind, those lines say what is missing.
#
#   scripts/bench_dos.sh [BUILD_DIR]     default build/release
#
# TV_BENCH_COUNT_ONLY=1 gives the counts and the sizes alone, without
# DOSBox: a few seconds.
#
# The slices stay the same from run to run on one machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/release}" && pwd)
runs=${TV_BENCH_RUNS:-3}
count_only=${TV_BENCH_COUNT_ONLY:-0}
tvpack=$build/tools/tvpack
faulty=$build/dos/driver/tvpatch_faulty.exe
for f in "$tvpack" "$faulty" "$build/dos/driver/tvpatch.elf" "$build/dos/CMakeCache.txt"; do
  [ -f "$f" ] || { echo "missing $f: build $build first" >&2; exit 2; }
done
command -v dosbox >/dev/null || { echo "dosbox not found (scripts/setup.sh installs it)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tvbench-dos.XXXXXX")
trap 'rm -rf "$work"' EXIT

libc=/usr/lib/x86_64-linux-gnu/libc.so.6
[ -f "$libc" ] || { echo "no $libc to take the new versions from" >&2; exit 2; }
# The payloads by the share they pack to, and where in the library each
# slice begins.
payloads=(48 57)
declare -A slice_at=([48]=65536 [57]=262144)
perl -e 'srand(15); print pack("C*", 0x4D,0x5A,0x60,0x01,0x39,0x01,0x09,0x0B,0xC4,0x02,0x8B,0x07,0x8B,0xA7,0xDD,0x27);
         print pack("C*", map { int rand 256 } 1 .. 160096 - 16);' >"$work/old.bin"
declare -A packed
for p in "${payloads[@]}"; do
  dd if="$libc" of="$work/new$p.bin" iflag=skip_bytes,count_bytes skip="${slice_at[$p]}" count=160224 status=none
  # A slice of a library is no MZ program, which tvpack rightly warns of.
  "$tvpack" build --new "$work/new$p.bin" -o "$work/tvpatch$p.exe" 2> >(grep -v "is not an MZ program" >&2)
  "$tvpack" build --new "$work/new$p.bin" -o "$work/faulty$p.exe" --stub "$faulty" 2> >(grep -v "is not an MZ program" >&2)
  "$tvpack" compress "$work/new$p.bin" "$work/new$p.tvp"
  packed[$p]=$(stat -c %s "$work/new$p.tvp")
done

conf() {  # conf CYCLES
  printf '[sdl]\noutput=surface\n[cpu]\ncore=normal\ncputype=386\ncycles=%s\n' "$1"
  printf '[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n'
}
conf fixed\ 3000 >"$work/slow.conf"
conf max >"$work/fast.conf"

# run CONF BATCH: seconds that DOSBox takes for the batch file, wall clock.
run() {
  local start end
  start=$(date +%s.%N)
  HOME=$work SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 \
    dosbox -conf "$1" -c "mount c $work/c" -c "c:" -c "$2" >/dev/null 2>&1 </dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

fresh_game() {  # fresh_game PATCH
  rm -rf "$work/c"
  mkdir -p "$work/c"
  cp "$work/old.bin" "$work/c/tarvin.exe"
  cp "$1" "$work/c/tvpatch.exe"
  printf '\r\r' >"$work/c/keys"
  printf 'EXIT\r\n' >"$work/c/empty.bat"
  printf 'TVPATCH < KEYS > OUT\r\nEXIT\r\n' >"$work/c/upgrade.bat"
}

less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }

# ---- The countable upgrade -----------------------------------------------------
# Built from this tree with the DOS build's compiler and flags, -m16 made
# -m32; the C library procedures are the DOS program's own. The CRC's
# tables live in the code segment, read with a CS prefix that valgrind
# cannot run: for the count the prefix goes (on Linux both segments are the
# same memory), which leaves every instruction as it is.
counter=""
count_missing=""
if ! command -v clang++-14 >/dev/null; then
  count_missing="clang++-14"
elif ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  count_missing="valgrind"
else
  cache=$build/dos/CMakeCache.txt
  flags="$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$cache" | sed 's/-m16/-m32/') $(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:STRING=//p' "$cache")"
  defines="-DTV_MAX_PATH_LENGTH=12 -DTV_PROGRAM_TEXT_IN_CODE=1 -DTV_SMALL_TARGET=1"
  mkdir -p "$work/count"
  for f in engine/engine.cpp engine/model.cpp engine/decoder.cpp host/engine_session.cpp host/exe_format.cpp \
           driver/upgrade.cpp driver/identify.cpp driver/payload_io.cpp driver/recovery.cpp driver/help.cpp \
           platform/heap.cpp platform/file_seam.cpp platform/console_text.cpp replacement/safe_output.cpp \
           platform/dos/runtime.cpp bench/dos_upgrade_count.cpp; do
    extra=()
    [ "$f" = platform/dos/runtime.cpp ] && extra=(-ffreestanding)
    [[ $f == engine/* ]] && extra=(-DTV_ENGINE_INTERNALS)
    # Its Os* procedures are left out of the count by name: no tail call
    # may leave one without a return.
    [[ $f == bench/* ]] && extra=(-fno-optimize-sibling-calls)
    o=$work/count/$(basename "$f" .cpp)
    # shellcheck disable=SC2086
    clang++-14 $flags $defines "${extra[@]}" -std=c++20 -I"$root" -I"$build/dos/generated" -S "$root/$f" -o "$o.s"
    sed -i 's/%cs://g' "$o.s"
    clang++-14 -m32 -c "$o.s" -o "$o.o"
  done
  clang++-14 -m32 -nostdlib -static -fuse-ld=bfd -Wl,--build-id=none -Wl,-e,_start -Wl,--gc-sections \
    "$work"/count/*.o -o "$work/count/dos_upgrade_count"
  counter=$work/count/dos_upgrade_count
fi
# count_upgrade PAYLOAD: the instructions of its upgrade, by part.
count_upgrade() {
  # (--toggle-collect implies --collect-atstart=no: the order matters)
  valgrind --tool=callgrind --toggle-collect='Os*' --collect-atstart=yes \
    --callgrind-out-file="$work/count/callgrind.out" "$counter" "$work/old.bin" "$work/tvpatch$1.exe" \
    "$work/new$1.bin" >"$work/count/out" 2>&1 ||
    { cat "$work/count/out" >&2; echo "the counted upgrade failed" >&2; exit 1; }
  callgrind_annotate --inclusive=yes --threshold=100 "$work/count/callgrind.out" 2>/dev/null | tr -d , | awk -v calls="$(
    sed -n 's/ file calls$//p' "$work/count/out")" '
    function take(name, pattern) { if ($0 ~ pattern && !(name in n)) n[name] = $1 }
    { take("upgrade", ":UpgradeFile\\(");  take("expand", ":ExpandStream\\(");
      take("sink", ":\\(anonymous namespace\\)::SessionWriteBlock\\(");
      take("source", ":\\(anonymous namespace\\)::SessionReadBlock\\(");
      take("place", ":PutOutputInPlace\\("); take("measure", ":\\(anonymous namespace\\)::Measure\\(") }
    function line(what, count) { printf "    %-58s %9d  %5.1f %%\n", what, count, 100 * count / n["upgrade"] }
    END {
      printf "  the upgrade, from the key to \"Tarvin upgraded!\": %d instructions (callgrind, DOS file calls left out)\n", n["upgrade"]
      line("the decode (engine and session)", n["expand"] - n["sink"] - n["source"])
      line("the sink: CRC-32 and count of each block", n["sink"])
      line("the payload source: one read per block", n["source"])
      line("read-back of the new file: its CRC-32", n["measure"])
      line("the copy into the game file and its comparison", n["place"] - n["measure"])
      line("the rest: payload, target, journal, checks", n["upgrade"] - n["expand"] - n["place"])
      printf "    and %d DOS file calls in the whole run, a few dozen instructions each\n", calls
    }'
}

# ---- Headless, per payload ------------------------------------------------------
[ "$count_only" = 1 ] || printf 'DOSBox at cycles=3000, cputype=386, best of %d:\n' "$runs"
for p in "${payloads[@]}"; do
  printf 'payload packing to %s %%: 160224 bytes of %s from byte %d, packed to %d bytes (%.1f %%)\n' "$p" "$libc" \
    "${slice_at[$p]}" "${packed[$p]}" "$(awk -v p="${packed[$p]}" 'BEGIN { print 100 * p / 160224 }')"
  if [ -n "$counter" ]; then
    count_upgrade "$p"
  else
    printf '  the upgrade'"'"'s instructions: not counted (needs %s)\n' "$count_missing"
  fi
  [ "$count_only" = 1 ] && continue
  best_empty=""
  best_upgrade=""
  for ((i = 0; i < runs; i++)); do
    fresh_game "$work/tvpatch$p.exe"
    e=$(run "$work/slow.conf" EMPTY.BAT)
    u=$(run "$work/slow.conf" UPGRADE.BAT)
    # Written in place, the game file keeps the spelling it was given.
    cmp -s "$work/c/tarvin.exe" "$work/new$p.bin" || { echo "the upgrade did not give the new version" >&2; exit 1; }
    [ -z "$best_empty" ] || less "$e" "$best_empty" && best_empty=$e
    [ -z "$best_upgrade" ] || less "$u" "$best_upgrade" && best_upgrade=$u
  done
  fresh_game "$work/faulty$p.exe"
  printf 'SET TVPATCH_LOG=C:\\LOG\r\nTVPATCH < KEYS > OUT\r\nEXIT\r\n' >"$work/c/upgrade.bat"
  run "$work/fast.conf" UPGRADE.BAT >/dev/null
  stack=$(tr -d '\r' <"$work/c/LOG" | sed -n 's/^stack high-water //p')

  printf '  upgrade run %.2f s, empty run %.2f s: the upgrade takes %.2f s\n' "$best_upgrade" "$best_empty" \
    "$(awk -v a="$best_empty" -v b="$best_upgrade" 'BEGIN { print b - a }')"
  printf '  stack high-water mark of the upgrade: %s\n' "$stack"
done

sizes=$(objdump -h "$build/dos/driver/tvpatch.elf")
size_of() { printf '%d' "0x$(awk -v s=".$1" '$2 == s { print $3 }' <<<"$sizes")"; }
text=$(size_of text)
data=$(( $(size_of data) + $(size_of bss) + $(size_of stack) ))
printf 'DOS program: code %d of 65536 bytes; data segment %d of 65536 bytes (data %d, bss with the heap %d, stack %d)\n' \
  "$text" "$data" "$(size_of data)" "$(size_of bss)" "$(size_of stack)"
[ "$count_only" = 1 ] && exit 0

# ---- In the player's window ----------------------------------------------------
WORK=$work
. tests/lib/dosbox.sh
. tests/lib/window.sh
. tests/lib/fat_image.sh
PATH=$PATH:/usr/sbin:/sbin
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
  echo "in the window: skipped (needs Xvfb and xdotool, which scripts/setup.sh installs)"
  exit 0
fi
dosbox_conf "$work/window.conf" 3000
chmod 755 "$work"  # DOSBox may run as another user (tests/lib/dosbox.sh)
mkdir -p "$work/w"
dosbox_batch "$work/w/RUN.BAT" TVPATCH
window_start bench
xserver=$WINDOW_PID
trap 'window_stop "$xserver"; rm -rf "$work"' EXIT

# window_run BATCH: one upgrade; prints the seconds from the key to the
# first count and to "Tarvin upgraded!".
window_run() {
  window_dosbox_start "$work/window.conf" "$work/w" "$1"
  local times
  times=$(window_watch --timeout 60 'until:$r[4] == 25 && $r[5] == 13 && $r[6] == 0' mark key:Return \
            'until:$r[6] >= 1 && $r[6] <= 6' elapsed 'until:$r[6] == 16' elapsed 'until:$r[7] == 13' key:Return) ||
    { kill -KILL "$DOSBOX_PID"; echo "the window never showed the upgrade" >&2; exit 1; }
  wait "$DOSBOX_PID" || true
  echo $times
}

# window_best LABEL BATCH SETUP: best of $runs; SETUP makes the game anew
# each time.
window_best() {
  local label=$1
  shift
  local best_count="" best_done="" count done i times
  for ((i = 0; i < runs; i++)); do
    "$2"
    times=$(window_run "$1")
    read -r count done <<<"$times"
    [ -z "$best_done" ] || less "$done" "$best_done" && best_done=$done
    [ -z "$best_count" ] || less "$count" "$best_count" && best_count=$count
  done
  printf '  %-36s first count after %.2f s, "Tarvin upgraded!" after %.2f s\n' "$label:" "$best_count" "$best_done"
}

host_game() {
  cp "$work/old.bin" "$work/w/TARVIN.EXE"
  cp "$work/tvpatch$p.exe" "$work/w/TVPATCH.EXE"
  dosbox_give "$work/w"
}
image_game() {
  fat_make disk "$work/disk.img" && fat_put "$work/disk.img" "$work/old.bin" TARVIN.EXE &&
    fat_put "$work/disk.img" "$work/tvpatch$p.exe" TVPATCH.EXE
  dosbox_batch "$work/w/IMAGE.BAT" "$(fat_mount_line "$work/disk.img")" D: TVPATCH C:
  dosbox_give "$work/disk.img" "$work/w"
}

printf 'in the window at cycles=3000, cputype=386, from the key, best of %d:\n' "$runs"
have_image=0
command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && have_image=1
for p in "${payloads[@]}"; do
  window_best "$p %, game directory on the host" RUN.BAT host_game
  cmp -s "$work/w/TARVIN.EXE" "$work/new$p.bin" ||
    { echo "the upgrade in the window did not give the new version" >&2; exit 1; }
  if ((have_image)); then
    window_best "$p %, FAT16 hard-disk image" IMAGE.BAT image_game
    fat_get "$work/disk.img" TARVIN.EXE "$work/image.exe" && cmp -s "$work/image.exe" "$work/new$p.bin" ||
      { echo "the upgrade on the image did not give the new version" >&2; exit 1; }
  else
    echo "  $p %, FAT16 hard-disk image: skipped (needs dosfstools and mtools)"
  fi
done
