#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs, in two groups:
#   scripts/setup.sh build   the build's packages: CMake, the compilers of the
#                            native, the DOS and the 32-bit Windows program,
#                            GoogleTest (the release preset configures the
#                            tests); what scripts/demo.sh needs
#   scripts/setup.sh         everything: the build's packages and what the
#                            tests and benchmarks run (wine, DOSBox, Xvfb,
#                            valgrind, mtools, the benchmark peers ...)
# Safe to run again; does nothing when everything is present. Recommended
# packages come too: wine runs headless with them exactly as tested here.
# The 32-bit Windows program runs under wine32, which is an i386 package: the
# architecture is added once, for the whole set only.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Each package is here for something of the project's that runs it.
build_packages=(cmake g++ binutils googletest libgtest-dev
                clang-14 g++-multilib   # the DOS program (-m16) and its 32-bit count in bench/
                g++-mingw-w64-i686)     # the 32-bit Windows program that tvpack carries
test_packages=(libclang-rt-14-dev                    # the fuzzers and sanitizer builds
               libbenchmark-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev pigz  # bench/ and its peers
               valgrind time                         # scripts/valgrind.sh, bench_dos.sh; bench_commands.sh's RSS
               g++-mingw-w64-x86-64                  # the windows preset: tvpack.exe, the 64-bit program
               wine wine64 wine32:i386               # tests/wine
               dosbox dosfstools mtools perl         # tests/dos, its FAT images and screen watcher
               xvfb xdotool                          # the DOS window suite
               python3-pefile groff-base)            # the combined-header and manual page checks
case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [build|all]" >&2; exit 2 ;;
esac
updated=""
if [ "${1:-all}" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  updated=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  [ -n "$updated" ] || $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
