#!/bin/bash
# The rooms of the source tree and the includes between them, checked: each
# room may include only the rooms below it, so that no include reaches up
# and none closes a circle.
#
#   engine/       the standard library alone
#   platform/     itself and the system's headers
#   host/         the engine; its leaves (crc32.h, little_endian.h) nothing
#   replacement/  the platform layer and the host's leaves
#   driver/       the rooms above, never tools/
#   tools/        the rooms above, never driver/
#
# usage: check_includes.sh SOURCE_DIR
set -u
set -f  # the patterns below are matched, never expanded into file names
top=${1:?usage: check_includes.sh SOURCE_DIR}
cd "$top" || exit 2

# room: the quoted includes it may have, as patterns of the included path
# (a bare name is a generated header of the build).
declare -A allowed=(
  [engine]='engine/*'
  [platform]='platform/*'
  [host]='host/* engine/engine.h engine/parallel_compress.h'
  [replacement]='replacement/* platform/platform.h platform/names.h host/crc32.h host/little_endian.h'
  [driver]='driver/* engine/engine.h host/* platform/platform.h platform/names.h replacement/* tv_version.h'
  [tools]='tools/* engine/engine.h engine/parallel_compress.h host/* platform/platform.h platform/names.h
           platform/win32/windows_headers.h replacement/* tv_version.h'
)
# Headers that depend on nothing of the project.
leaves='host/crc32.h host/little_endian.h platform/names.h platform/win32/windows_headers.h'

failed=0
complain() {
  echo "FAIL $1"
  failed=1
}

quoted_includes() { sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$1"; }

for room in "${!allowed[@]}"; do
  [ -d "$room" ] || { complain "no room $room/"; continue; }
  while IFS= read -r file; do
    while IFS= read -r included; do
      ok=0
      for pattern in ${allowed[$room]}; do
        # shellcheck disable=SC2053
        [[ $included == $pattern ]] && ok=1 && break
      done
      [ $ok = 1 ] || complain "$file includes \"$included\", which $room/ may not"
    done < <(quoted_includes "$file")
  done < <(find "$room" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.S' \) | sort)
done

# The engine takes nothing from the system beyond the C++ standard library,
# whose headers have bare names (<cstdint>, <thread>), and the compiler's
# own vector intrinsics (<emmintrin.h> and its kin, <*mmintrin.h>), which
# come with the compiler, not the system.
while IFS= read -r line; do
  complain "engine: $line: not a header of the C++ standard library"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' engine | grep -vE '<[a-z_]+>|<[a-z]*mmintrin\.h>')

for leaf in $leaves; do
  [ -f "$leaf" ] || { complain "no $leaf"; continue; }
  quoted_includes "$leaf" | while IFS= read -r included; do echo "FAIL $leaf includes \"$included\""; done |
    grep . && failed=1
done

[ $failed = 0 ] && echo "includes: every room includes only what it may"
exit $failed
