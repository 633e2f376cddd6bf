# The DOS upgrade program, built from the same sources as the others by a
# sub-build with its own toolchain (cmake/dos-i386.cmake), so that every
# build of tvpack, native or cross, carries the same MZ image:
#   TV_DOS_PROGRAM_IMAGE         its tvpatch.exe
#   TV_DOS_PROGRAM_FAULTY_IMAGE  the same with the fault-injecting file seam
#   target tvpatch_dos           builds both
find_program(TV_DOS_CLANGXX NAMES clang++-14 clang++)
set(tv_dos_probe ${CMAKE_BINARY_DIR}/dos-probe.cpp)
file(WRITE ${tv_dos_probe} "#include <array>\n#include <charconv>\n#include <cstdint>\n#include <span>\n#include <string_view>\n")
set(tv_dos_probe_failed 1)
if(TV_DOS_CLANGXX)
  execute_process(COMMAND ${TV_DOS_CLANGXX} -std=c++20 -m16 -march=i386 -ffreestanding -fsyntax-only ${tv_dos_probe}
                  RESULT_VARIABLE tv_dos_probe_failed OUTPUT_QUIET ERROR_VARIABLE tv_dos_probe_error)
endif()
if(NOT TV_DOS_CLANGXX OR tv_dos_probe_failed)
  message(FATAL_ERROR
    "The DOS upgrade program, which tvpack carries, needs clang++ (Debian's clang-14) and the "
    "32-bit C++ headers of g++-multilib. Install them with scripts/setup.sh, or: "
    "apt-get install clang-14 g++-multilib\n${tv_dos_probe_error}")
endif()

include(ExternalProject)
set(tv_dos_binary ${CMAKE_BINARY_DIR}/dos)
set(TV_DOS_PROGRAM_IMAGE ${tv_dos_binary}/driver/tvpatch.exe)
set(TV_DOS_PROGRAM_FAULTY_IMAGE ${tv_dos_binary}/driver/tvpatch_faulty.exe)
ExternalProject_Add(tvpatch_dos
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${tv_dos_binary}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/dos-i386.cmake -DCMAKE_BUILD_TYPE=Release
             -DTV_WERROR=${TV_WERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${TV_DOS_PROGRAM_IMAGE} ${TV_DOS_PROGRAM_FAULTY_IMAGE})
