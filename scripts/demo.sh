#!/usr/bin/env bash
# The ready demo: installs the build's packages (not those of the tests),
# builds the programs, makes a demo game directory with a synthetic
# version-1.5 "TARVIN.EXE" and a "tvpatch.exe" built by tvpack from a
# synthetic version-1.6 file, and runs the upgrade there, as a player
# would. Run it again to start over with a fresh version-1.5 file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh build
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tvpatch tvpack
bin=$root/build/release

game=$root/demo/game
work=$root/demo/maker
rm -rf "$root/demo"
mkdir -p "$game" "$work"

# Exe-like filler for the two synthetic versions: this machine's own cmake.
filler=$(command -v cmake)

# Version 1.5: 160,096 bytes, starting with the 16 header bytes the
# upgrade program recognises.
{
  printf '\x4d\x5a\x60\x01\x39\x01\x09\x0b\xc4\x02\x8b\x07\x8b\xa7\xdd\x27'
  head -c $((160096 - 16)) "$filler"
} > "$game/TARVIN.EXE"

# Version 1.6: 160,224 bytes (313 pages, 480 bytes in the last one), the
# rest taken a little further into the filler.
{
  printf '\x4d\x5a\xe0\x01\x39\x01\x09\x0b\xc4\x02\x8b\x07\x8b\xa7\xdd\x27'
  head -c $((4096 + 160224 - 16)) "$filler" | tail -c $((160224 - 16))
} > "$work/tarvin16.exe"

# The maker's side: build the patch, check it, hand it to the player.
"$bin/tools/tvpack" build --new "$work/tarvin16.exe" -o "$work/tvpatch.exe"
"$bin/tools/tvpack" inspect "$work/tvpatch.exe"
cp "$work/tvpatch.exe" "$game/"

echo
echo "Demo game directory: $game"
ls -l "$game"
echo
echo "Running the upgrade there, as a player would (press a key at each prompt):"
echo
cd "$game"
status=0
"$bin/driver/tvpatch" || status=$?
echo
echo "tvpatch exited with code $status."
if cmp -s "$game/TARVIN.EXE" "$work/tarvin16.exe"; then
  echo "TARVIN.EXE is now the version-1.6 file ($(wc -c < "$game/TARVIN.EXE") bytes)."
else
  echo "TARVIN.EXE is unchanged (version 1.5)."
fi
