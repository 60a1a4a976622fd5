# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix). Its
# programs need a 32-bit Wine (Debian's wine32, an i386 package), which the build machine
# does not have: this build makes the DLL and checks its export table only.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PAVO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
