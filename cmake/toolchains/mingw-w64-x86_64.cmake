# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PAVO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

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
