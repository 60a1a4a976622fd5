# The hardening a Debian maintainer expects of every program and library of ours: fortified
# libc calls, stack protector and stack-clash checks, read-only relocations bound at start
# (RELRO, BIND_NOW) and position-independent executables. Checked on the built packages by
# tests/install/install_test.sh.
if(WIN32 OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
endif()

# PIE: CMAKE_POSITION_INDEPENDENT_CODE compiles with -fPIE; this also links with -pie.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    add_compile_options(-fcf-protection)
endif()
# _FORTIFY_SOURCE needs optimisation (glibc warns without it, and warnings are errors), and
# the sanitizers check those calls themselves - their builds go without it. A compiler that
# defines it already gets ours instead.
if(NOT PAVO_SANITIZE AND NOT PAVO_BUILD_FUZZ)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
