#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
# Safe to run again; does nothing when everything is present. Recommended
# packages come too: wine runs headless with them exactly as tested here.
set -euo pipefail

packages=(cmake g++ clang-14 libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
          zlib1g-dev libbz2-dev liblzma-dev libzstd-dev tmux valgrind
          g++-mingw-w64-x86-64 wine wine64 xxd time hyperfine perl pigz
          g++-multilib binutils dosbox dosfstools mtools xvfb xdotool)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
