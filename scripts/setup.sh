#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
# Safe to run again; does nothing when everything is present. Recommended
# packages come too: wine runs headless with them exactly as tested here.
# The 32-bit Windows program runs under wine32, which is an i386 package: the
# architecture is added once.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(cmake g++ clang-14 libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          zlib1g-dev libbz2-dev liblzma-dev libzstd-dev tmux valgrind
          g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386 xxd time hyperfine perl pigz
          g++-multilib binutils dosbox python3-pefile dosfstools mtools xvfb xdotool groff-base)
updated=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
