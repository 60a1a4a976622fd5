# What both Windows cross builds share (mingw-w64-x86_64.cmake, mingw-w64-i686.cmake), which
# set PAVO_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR first. Debian's mingw-w64 compilers of the
# POSIX thread model (g++-mingw-w64-*-posix), which std::thread and std::mutex need.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PAVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PAVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PAVO_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PAVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${PAVO_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
