# The Windows build (cross-built with mingw-w64, see cmake/toolchains/): PavoDFUUpgrade.dll
# with the platform layer and its Win32 backend, the simulator (libpavo_sim.dll, backend
# "sim", and its CT-API library simulator/ctvelt32.dll), the package library pavo_package
# with CNG for its cryptography, and the test programs that run under Wine. The package tool
# makes packages with OpenSSL, which Debian does not ship for Windows (the Windows package
# tests open packages made on the build machine); the Qt wizard, the Linux backend and the
# umockdev tests are Linux only. None of them is built here.

# Every DLL and program in one folder, so that a program finds its DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The compiler's runtime (libstdc++, libgcc, winpthread) is linked into every module: a
# DLL's imports are looked for by the loading program's search order, working directory
# included, not in the DLL's folder, so a runtime DLL of ours beside it might not be the one
# that runs. What is left to import are the system's own DLLs.
# A DLL exports none of what the static libraries bring in.
add_link_options(-static -Wl,--exclude-libs,ALL)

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
