# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PAVO_MINGW_TRIPLE x86_64-w64-mingw32)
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

# Programs built here run under Wine (Debian's wine64) for the tests. Looked for by path:
# the find_* calls of a Windows target do not find the build machine's programs.
if(NOT PAVO_WINE)
    # Debian's wine64 package puts its loader in /usr/lib/wine; the wine package adds a
    # wrapper in /usr/bin.
    foreach(candidate /usr/lib/wine/wine64 /usr/bin/wine64 /usr/bin/wine)
        if(EXISTS ${candidate})
            set(PAVO_WINE ${candidate} CACHE FILEPATH "Wine, to run the Windows tests")
            break()
        endif()
    endforeach()
endif()
if(PAVO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PAVO_WINE})
endif()
