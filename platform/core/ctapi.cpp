// Loads the CT-API library once. A missing library or call is no error for the process:
// the card-terminal roads then simply find no terminal.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "pavo/platform/backend.h"
#include "pavo/platform/ctapi.h"

namespace pavo::platform {
namespace {

constexpr const char* kDefaultLibrary = "libctvelt32.so";

template <typename Fn>
Fn resolve(void* library, const char* name) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

const char* ctapi_library_name() {
    const char* name = std::getenv("PAVO_CTAPI_LIBRARY");
    return (name != nullptr && *name != '\0') ? name : kDefaultLibrary;
}

const CtApi* ctapi() {
    static std::once_flag once;
    static CtApi api;
    static bool loaded = false;
    std::call_once(once, [] {
        // The library stays loaded for the life of the process, like a linked one.
        void* library = dlopen(ctapi_library_name(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return;
        }
        api.CT_init = resolve<CtInitFn>(library, "CT_init");
        api.CT_data = resolve<CtDataFn>(library, "CT_data");
        api.CT_close = resolve<CtCloseFn>(library, "CT_close");
        api.CT_set_tcp_parms = resolve<CtSetTcpParmsFn>(library, "CT_set_tcp_parms");
        if (api.CT_init && api.CT_data && api.CT_close && api.CT_set_tcp_parms) {
            backend().attach_ctapi(library);
            loaded = true;
        }
    });
    return loaded ? &api : nullptr;
}

}  // namespace pavo::platform
