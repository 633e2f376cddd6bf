# Cross build for 64-bit Windows with MinGW-w64. The posix-threads variant
# of the compiler is taken when installed (its runtime is linked statically
# either way, see the top-level CMakeLists.txt), so the .exe files need only
# the DLLs that every Windows system has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TV_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(TV_MINGW_CXX NAMES ${TV_MINGW_TRIPLE}-g++-posix ${TV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(TV_MINGW_CC NAMES ${TV_MINGW_TRIPLE}-gcc-posix ${TV_MINGW_TRIPLE}-gcc)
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
