# The Windows build (cross-built with mingw-w64, see cmake/toolchains/): PavoDFUUpgrade.dll
# with the platform layer and its Win32 backend, the simulator (libpavo_sim.dll, backend
# "sim", and its CT-API library simulator/ctvelt32.dll), the package library pavo_package
# with CNG for its cryptography, and the test programs that run under Wine. The package tool
# makes packages with OpenSSL, which Debian does not ship for Windows (the Windows package
# tests open packages made on the build machine); the Qt wizard, the Linux backend and the
# umockdev tests are Linux only. None of them is built here.

# Every DLL and program in one folder, so that a program finds its DLLs beside it the way
# Windows searches for them, and the compiler's runtime DLLs copied there too.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The 64-bit compiler unwinds with SEH, the 32-bit one with DWARF tables: each has its own
# libgcc DLL.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_libgcc libgcc_s_seh-1.dll)
else()
    set(_libgcc libgcc_s_dw2-1.dll)
endif()
foreach(runtime libstdc++-6.dll ${_libgcc} libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_runtime_path}" OR NOT EXISTS "${_runtime_path}")
        message(FATAL_ERROR "The compiler's runtime library ${runtime} was not found "
            "(${CMAKE_CXX_COMPILER} -print-file-name=${runtime} said '${_runtime_path}'). "
            "Install Debian's ${CMAKE_CXX_COMPILER} (scripts/install-deps.sh --windows).")
    endif()
    file(COPY ${_runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# zlib (the DFU suffix CRC) is linked in, so the DLL needs no zlib1.dll beside it.
set(ZLIB_USE_STATIC_LIBS ON)

# json-parser, which Debian ships for Linux only: the same version (Debian's source with its
# patches, checked and unpacked by scripts/install-deps.sh --windows), built here as a
# static library under the name the Linux build's pkg-config target has.
set(PAVO_JSONPARSER_SOURCE /usr/local/src/json-parser-1.1.0-2 CACHE PATH
    "json-parser's source tree (Debian's 1.1.0-2)")
if(NOT EXISTS ${PAVO_JSONPARSER_SOURCE}/json.c OR NOT EXISTS ${PAVO_JSONPARSER_SOURCE}/json.h)
    message(FATAL_ERROR "json-parser's source is not in ${PAVO_JSONPARSER_SOURCE}. Run "
        "scripts/install-deps.sh --windows, which fetches and checks Debian's source, or set "
        "PAVO_JSONPARSER_SOURCE to a json-parser 1.1.0 source tree.")
endif()
add_library(pavo_jsonparser STATIC ${PAVO_JSONPARSER_SOURCE}/json.c)
target_include_directories(pavo_jsonparser SYSTEM PUBLIC ${PAVO_JSONPARSER_SOURCE})
add_library(PkgConfig::JSONPARSER ALIAS pavo_jsonparser)

add_subdirectory(shared)
add_subdirectory(platform)
add_subdirectory(simulator)
add_subdirectory(library)
# The package library with the system's own cryptography (CNG): no OpenSSL for Windows.
add_subdirectory(package)
if(PAVO_BUILD_TESTS)
    enable_testing()
    add_subdirectory(tests/windows)
endif()
