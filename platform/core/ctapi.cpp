// Loads the CT-API library once. A missing library or call is no error for the process:
// the card-terminal roads then simply find no terminal.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "library_loading.h"
#include "pavo/platform/backend.h"
#include "pavo/platform/ctapi.h"
#include "pavo/platform/trace.h"

namespace pavo::platform {
namespace {

#ifdef _WIN32
constexpr const char* kDefaultLibrary = "ctvelt32.dll";

template <typename Fn>
Fn resolve(void* library, const char* name) {
    // GetProcAddress hands every export out as one function pointer type.
    return reinterpret_cast<Fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(library), name)));
}
#else
constexpr const char* kDefaultLibrary = "libctvelt32.so";

template <typename Fn>
Fn resolve(void* library, const char* name) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return reinterpret_cast<Fn>(dlsym(library, name));
}
#endif

// The library named by PAVO_CTAPI_LIBRARY, or the maker's where it is installed.
void* load_library(std::string& why) {
    const char* named = library_setting("PAVO_CTAPI_LIBRARY");
    if (named == nullptr) {
        return load_installed_library(kDefaultLibrary, why);
    }
    if (!accepted_library_path(named)) {
        why = "PAVO_CTAPI_LIBRARY is not an absolute path";
        return nullptr;
    }
    return load_library_at(named, why);
}

// The library's own calls, kept for the traced stand-ins below.
CtApi g_loaded;

std::int8_t traced_init(std::uint16_t ctn, std::uint16_t pn) {
    const std::int8_t result = g_loaded.CT_init(ctn, pn);
    trace_line("CT_init terminal %u port %u -> %d", ctn, pn, result);
    return result;
}

// Commands to the terminal carry no secret of the PC (the PIN is typed on the terminal's
// keypad); the header and the status word are what support needs.
std::int8_t traced_data(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad, std::uint16_t lenc,
                        const std::uint8_t* command, std::uint16_t* lenr, std::uint8_t* response) {
    const std::uint8_t destination = dad != nullptr ? *dad : 0;
    const std::int8_t result = g_loaded.CT_data(ctn, dad, sad, lenc, command, lenr, response);
    char request[64];
    char reply[64];
    trace_bytes(request, sizeof request, command, lenc, 8);
    const std::uint16_t length = lenr != nullptr ? *lenr : 0;
    trace_bytes(reply, sizeof reply, response, result == 0 ? length : 0, 16);
    trace_line("CT_data terminal %u to %u command %u [%s] -> %d, reply %u [%s]", ctn, destination,
               lenc, request, result, length, reply);
    return result;
}

std::int8_t traced_close(std::uint16_t ctn) {
    const std::int8_t result = g_loaded.CT_close(ctn);
    trace_line("CT_close terminal %u -> %d", ctn, result);
    return result;
}

std::int8_t traced_set_tcp_parms(std::uint16_t ctn, void* parameters) {
    const std::int8_t result = g_loaded.CT_set_tcp_parms(ctn, parameters);
    trace_line("CT_set_tcp_parms terminal %u -> %d", ctn, result);
    return result;
}

void report_not_loaded(const char* why) {
    std::fprintf(stderr,
                 "The CT-API library %s cannot be loaded (%s): terminals on a serial line or "
                 "the network are not found. Install the terminal maker's CT-API driver, or "
                 "set PAVO_CTAPI_LIBRARY to the library's absolute path.\n",
                 ctapi_library_name(), why);
}

}  // namespace

const char* ctapi_library_name() {
    const char* name = library_setting("PAVO_CTAPI_LIBRARY");
    return name != nullptr ? name : kDefaultLibrary;
}

const CtApi* ctapi() {
    static std::once_flag once;
    static CtApi api;
    static bool loaded = false;
    std::call_once(once, [] {
        // The library stays loaded for the life of the process, like a linked one.
        std::string why;
        void* library = load_library(why);
        if (library == nullptr) {
            report_not_loaded(why.c_str());
            return;
        }
        api.CT_init = resolve<CtInitFn>(library, "CT_init");
        api.CT_data = resolve<CtDataFn>(library, "CT_data");
        api.CT_close = resolve<CtCloseFn>(library, "CT_close");
        api.CT_set_tcp_parms = resolve<CtSetTcpParmsFn>(library, "CT_set_tcp_parms");
        if (api.CT_init && api.CT_data && api.CT_close && api.CT_set_tcp_parms) {
            backend()->attach_ctapi(library);
            loaded = true;
            if (trace_on()) {
                g_loaded = api;
                api = CtApi{traced_init, traced_data, traced_close, traced_set_tcp_parms};
            }
        } else {
            // Not left loaded under a message that says it could not be: nothing of it runs.
            api = CtApi{};
            unload_library(library);
            report_not_loaded("a CT-API call is missing in it");
        }
    });
    return loaded ? &api : nullptr;
}

}  // namespace pavo::platform
