# The Windows upgrade program, built from the same sources as the others by
# sub-builds with the MinGW-w64 toolchain (cmake/mingw-w64.cmake) in the
# Windows program's own configuration (TV_WINDOWS_PROGRAM in the top-level
# CMakeLists.txt):
#   the 32-bit one, which tvpack carries and every build makes (it runs on
#   32- and 64-bit Windows alike, on 64-bit through WOW64):
#     TV_WINDOWS_PROGRAM_IMAGE         its tvpatch.exe
#     TV_WINDOWS_PROGRAM_FAULTY_IMAGE  the same with the fault-injecting file seam
#     target tvpatch_win32             builds both, in <build>/win32/
#   the 64-bit one, for the Windows build only (the same program, tested
#   too): target tvpatch_win64, in <build>/win64/
include_guard(GLOBAL)
include(ExternalProject)

find_program(TV_WIN32_CXX NAMES i686-w64-mingw32-g++-win32 i686-w64-mingw32-g++)
find_program(TV_WIN32_RC NAMES i686-w64-mingw32-windres)
if(NOT TV_WIN32_CXX OR NOT TV_WIN32_RC)
  message(FATAL_ERROR
    "The Windows upgrade program, which tvpack carries, needs the 32-bit MinGW-w64 C++ compiler and "
    "its resource compiler (i686-w64-mingw32-g++-win32, i686-w64-mingw32-windres), which Debian's "
    "g++-mingw-w64-i686 brings. Install it with scripts/setup.sh, or: apt-get install g++-mingw-w64-i686")
endif()

function(tv_windows_program target arch)
  set(binary ${CMAKE_BINARY_DIR}/${ARGN})
  ExternalProject_Add(${target}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${binary}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake -DTV_MINGW_ARCH=${arch}
               -DTV_MINGW_THREADS=win32 -DTV_WINDOWS_PROGRAM=ON -DCMAKE_BUILD_TYPE=MinSizeRel
               -DTV_WERROR=${TV_WERROR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${binary}/driver/tvpatch.exe ${binary}/driver/tvpatch_faulty.exe)
endfunction()

tv_windows_program(tvpatch_win32 i686 win32)
set(TV_WINDOWS_PROGRAM_IMAGE ${CMAKE_BINARY_DIR}/win32/driver/tvpatch.exe)
set(TV_WINDOWS_PROGRAM_FAULTY_IMAGE ${CMAKE_BINARY_DIR}/win32/driver/tvpatch_faulty.exe)
if(WIN32 AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  tv_windows_program(tvpatch_win64 x86_64 win64)
endif()
