// The DOS upgrade program that `tvpack build` combines with the Windows
// program by default, or puts alone in front of a payload: its whole MZ
// image, whose header already says that the load image is exactly the
// image, with no relocations and a fixed amount of memory. The bytes come
// from the DOS build's tvpatch.exe (cmake/dos-program.cmake), the same in
// every build of tvpack; no bytes at all in a tvpack built without it
// (TV_BUILD_DOS_PROGRAM=OFF).
#pragma once

#include <cstdint>
#include <span>

std::span<const uint8_t> DosProgramImage();
