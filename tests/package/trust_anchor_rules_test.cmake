# Whether PAVO_TRUST_ANCHOR_FILE can replace the embedded trust anchor, for each way a build
# can be configured, and that the generated source says so. Run with
# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<folder> -P trust_anchor_rules_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/TrustAnchorRules.cmake)

set(failures 0)
# anchor | PAVO_TRUST_ANCHOR_OVERRIDE | allowed
set(cases
    "|AUTO|true"
    "||true"
    "|ON|true"
    "|OFF|false"
    "/keys/maker.pem|AUTO|false"
    "/keys/maker.pem||false"
    "/keys/maker.pem|auto|false"
    "/keys/maker.pem|OFF|false"
    "/keys/maker.pem|ON|true"
    "/keys/maker.pem|YES|true")
foreach(case IN LISTS cases)
    string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)$" matched "${case}")
    set(anchor "${CMAKE_MATCH_1}")
    set(setting "${CMAKE_MATCH_2}")
    set(expected "${CMAKE_MATCH_3}")
    pavo_trust_anchor_override_allowed("${anchor}" "${setting}" allowed)
    if(NOT allowed STREQUAL expected)
        message(SEND_ERROR "anchor '${anchor}', override '${setting}': allowed ${allowed}, expected ${expected}")
        math(EXPR failures "${failures} + 1")
    endif()

    set(source "${WORK_DIR}/trust_anchor_rules_test.cpp")
    pavo_trust_anchor_write_source("-----BEGIN PUBLIC KEY-----" ${allowed} "${source}")
    file(READ "${source}" text)
    if(NOT text MATCHES "kTrustAnchorOverrideAllowed = ${expected};")
        message(SEND_ERROR "anchor '${anchor}', override '${setting}': the source says otherwise:\n${text}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} trust-anchor rule(s) broken")
endif()
