// The CT-API card-terminal library, loaded at run time. Its file name is the setting
// PAVO_CTAPI_LIBRARY (default libctvelt32.so).
#pragma once

#include <cstdint>

#include "pavo/platform/export.h"

namespace pavo::platform {

using CtInitFn = std::int8_t (*)(std::uint16_t ctn, std::uint16_t pn);
using CtDataFn = std::int8_t (*)(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad,
                                 std::uint16_t lenc, const std::uint8_t* command,
                                 std::uint16_t* lenr, std::uint8_t* response);
using CtCloseFn = std::int8_t (*)(std::uint16_t ctn);
using CtSetTcpParmsFn = std::int8_t (*)(std::uint16_t ctn, void* parameters);

struct CtApi {
    CtInitFn CT_init = nullptr;
    CtDataFn CT_data = nullptr;
    CtCloseFn CT_close = nullptr;
    CtSetTcpParmsFn CT_set_tcp_parms = nullptr;
};

// The loaded library with all four calls resolved, or null when the library or one of its
// calls is missing (the CT-API roads then find nothing). Loaded once, on first use.
PAVO_PLATFORM_API const CtApi* ctapi();

// Name of the library that ctapi() loads (for messages).
PAVO_PLATFORM_API const char* ctapi_library_name();

}  // namespace pavo::platform
