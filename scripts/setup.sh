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

build_packages=(cmake g++ binutils clang-14 g++-multilib g++-mingw-w64-i686 googletest libgtest-dev)
test_packages=(libclang-rt-14-dev libbenchmark-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev tmux valgrind
               g++-mingw-w64-x86-64 wine wine64 wine32:i386 xxd time hyperfine perl pigz
               dosbox python3-pefile dosfstools mtools xvfb xdotool groff-base)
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
