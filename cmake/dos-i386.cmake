# Toolchain of the DOS program: clang's 16-bit code for a 386 (-m16: real
# mode, 32-bit operations with size prefixes), freestanding, no C or C++
# library, linked by GNU ld with platform/dos/dos.ld into an MZ executable.
# The build is a sub-build of the normal one (cmake/dos-program.cmake).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

find_program(TV_DOS_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(TV_DOS_CC NAMES clang-14 clang REQUIRED)
set(CMAKE_CXX_COMPILER ${TV_DOS_CXX})
set(CMAKE_ASM_COMPILER ${TV_DOS_CC})

# Every instruction costs the same under DOSBox, the padding that aligns a
# loop included, so loops are not aligned. The C++ code is compiled as
# hosted, although no library is linked, so that the compiler may treat
# memcpy and its kind as the builtins they are and inline the short fixed
# copies; the procedures behind them (platform/dos/runtime.cpp) are
# compiled freestanding, so none becomes a call to itself.
set(tv_dos_flags "-m16 -march=i386 -falign-loops=1 -fno-pic -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${tv_dos_flags} -mregparm=3 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${tv_dos_flags}")
# The flags belong to this file: a build directory configured with an
# earlier version of them takes the current ones.
set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS_INIT}" CACHE STRING "C++ flags of the DOS program" FORCE)
set(CMAKE_ASM_FLAGS "${CMAKE_ASM_FLAGS_INIT}" CACHE STRING "Assembler flags of the DOS program" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -fuse-ld=bfd -Wl,--build-id=none")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2")

# No program can be run while CMake checks the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TV_DOS_PROGRAM ON CACHE BOOL "This is the DOS program's build" FORCE)
