// The Windows upgrade program that `tvpack build` combines with the DOS
// program by default: the 32-bit build of tvpatch.exe
// (cmake/windows-program.cmake), which runs on 32- and 64-bit Windows from
// XP on. The same in every build of tvpack; no bytes at all in one built
// without it (TV_BUILD_WINDOWS_PROGRAM=OFF).
#pragma once

#include <cstdint>
#include <span>

std::span<const uint8_t> WindowsProgramImage();
