# Cross build for Windows with MinGW-w64: 64-bit by default, 32-bit with
# -DTV_MINGW_ARCH=i686. The posix-threads variant of the compiler is taken
# by default, for tvpack's std::thread; -DTV_MINGW_THREADS=win32 takes the
# win32-threads one, which links no winpthread (the upgrade program, which
# has no threads). The runtime is linked statically either way (see the
# top-level CMakeLists.txt), so the .exe files need only the DLLs that
# every Windows system has.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT TV_MINGW_ARCH)
  set(TV_MINGW_ARCH x86_64)
endif()
if(NOT TV_MINGW_THREADS)
  set(TV_MINGW_THREADS posix)
endif()
# The compiler checks build projects of their own with this file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TV_MINGW_ARCH TV_MINGW_THREADS)
set(CMAKE_SYSTEM_PROCESSOR ${TV_MINGW_ARCH})

set(TV_MINGW_TRIPLE ${TV_MINGW_ARCH}-w64-mingw32)

find_program(TV_MINGW_CXX NAMES ${TV_MINGW_TRIPLE}-g++-${TV_MINGW_THREADS} ${TV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(TV_MINGW_CC NAMES ${TV_MINGW_TRIPLE}-gcc-${TV_MINGW_THREADS} ${TV_MINGW_TRIPLE}-gcc)
find_program(TV_MINGW_RC NAMES ${TV_MINGW_TRIPLE}-windres)

set(CMAKE_CXX_COMPILER ${TV_MINGW_CXX})
if(TV_MINGW_CC)
  set(CMAKE_C_COMPILER ${TV_MINGW_CC})
endif()
if(TV_MINGW_RC)
  set(CMAKE_RC_COMPILER ${TV_MINGW_RC})
endif()

# Headers and libraries come from the MinGW sysroot only; programs (code
# generators, if any) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (when a build enables them) run under wine.
find_program(TV_WINE NAMES wine64 wine)
if(TV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TV_WINE})
endif()

# The released programs carry no symbols or debug sections (the MinGW
# runtime's would triple the size of tvpatch.exe).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
