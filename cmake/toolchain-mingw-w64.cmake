# Cross-builds koslan2.exe for 64-bit Windows on Linux with MinGW-w64:
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/toolchain-mingw-w64.cmake
# The posix-threads compiler is the one whose standard library has std::mutex and std::thread
# (the tests use them). Everything is linked statically, so the exe needs no DLL beside it.
# Where Wine is installed, the tests run under it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOSLAN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOSLAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOSLAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KOSLAN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOSLAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KOSLAN_WINE wine)
if(KOSLAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOSLAN_WINE})
endif()
