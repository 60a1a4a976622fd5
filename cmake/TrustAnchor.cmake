# The trust anchor: the maker's RSA-4096 public key that every package must be signed with.
# It is chosen at build time and embedded in the program. Without a chosen key the build
# makes its own development key pair in the build tree, so that a developer can sign and
# open packages locally; packages signed with it open only in that build.
set(PAVO_TRUST_ANCHOR "" CACHE FILEPATH
    "PEM public key (RSA-4096, SubjectPublicKeyInfo) that packages must be signed with; empty: generate a development key pair in the build tree")
set(PAVO_TRUST_ANCHOR_OVERRIDE "AUTO" CACHE STRING
    "Let PAVO_TRUST_ANCHOR_FILE replace the embedded trust anchor at run time: ON, OFF, or AUTO (on only with the development key pair, off with a PAVO_TRUST_ANCHOR)")
set_property(CACHE PAVO_TRUST_ANCHOR_OVERRIDE PROPERTY STRINGS AUTO ON OFF)
include(${CMAKE_CURRENT_LIST_DIR}/TrustAnchorRules.cmake)

function(pavo_trust_anchor_source out_var)
    set(anchor "${PAVO_TRUST_ANCHOR}")
    if(anchor STREQUAL "")
        set(key_dir "${CMAKE_BINARY_DIR}/dev-keys")
        set(private_key "${key_dir}/dev-signing-key.pem")
        set(anchor "${key_dir}/dev-trust-anchor.pem")
        if(NOT EXISTS "${private_key}" OR NOT EXISTS "${anchor}")
            find_program(PAVO_OPENSSL_COMMAND openssl REQUIRED)
            file(MAKE_DIRECTORY "${key_dir}")
            execute_process(
                COMMAND "${PAVO_OPENSSL_COMMAND}" genpkey -algorithm RSA
                        -pkeyopt rsa_keygen_bits:4096 -out "${private_key}"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "Could not generate the development key pair with openssl: ${err}")
            endif()
            file(CHMOD "${private_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
            execute_process(
                COMMAND "${PAVO_OPENSSL_COMMAND}" pkey -in "${private_key}" -pubout -out "${anchor}"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "Could not derive the development trust anchor with openssl: ${err}")
            endif()
        endif()
        # A development content key beside it, so that a developer can build and open
        # packages without the maker's key (PAVO_CONTENT_KEY_FILE=${key_dir}/dev-content.key).
        set(content_key "${key_dir}/dev-content.key")
        if(NOT EXISTS "${content_key}")
            find_program(PAVO_OPENSSL_COMMAND openssl REQUIRED)
            execute_process(
                COMMAND "${PAVO_OPENSSL_COMMAND}" rand -hex -out "${content_key}" 32
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "Could not generate the development content key with openssl: ${err}")
            endif()
            file(CHMOD "${content_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
        endif()
        set(PAVO_DEV_CONTENT_KEY "${content_key}" CACHE INTERNAL "development content key")
        message(STATUS "Trust anchor: none chosen (PAVO_TRUST_ANCHOR); using a DEVELOPMENT key pair "
                       "generated in ${key_dir}. Packages signed with ${private_key} open only in this build.")
        set(PAVO_DEV_SIGNING_KEY "${private_key}" CACHE INTERNAL "development signing key")
    else()
        if(NOT EXISTS "${anchor}")
            message(FATAL_ERROR "PAVO_TRUST_ANCHOR names ${anchor}, which does not exist.")
        endif()
        message(STATUS "Trust anchor: ${anchor}")
        set(PAVO_DEV_SIGNING_KEY "" CACHE INTERNAL "development signing key")
        set(PAVO_DEV_CONTENT_KEY "" CACHE INTERNAL "development content key")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${anchor}")
    file(READ "${anchor}" pem)
    if(NOT pem MATCHES "-----BEGIN PUBLIC KEY-----")
        message(FATAL_ERROR "${anchor} is not a PEM public key (SubjectPublicKeyInfo).")
    endif()
    pavo_trust_anchor_override_allowed("${PAVO_TRUST_ANCHOR}" "${PAVO_TRUST_ANCHOR_OVERRIDE}" override)
    if(override)
        message(STATUS "Trust anchor: PAVO_TRUST_ANCHOR_FILE may replace it at run time")
    endif()
    set(source "${CMAKE_CURRENT_BINARY_DIR}/trust_anchor.cpp")
    pavo_trust_anchor_write_source("${pem}" ${override} "${source}")
    set(${out_var} "${source}" PARENT_SCOPE)
endfunction()
