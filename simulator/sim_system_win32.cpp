#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "sim_system.h"

namespace pavo::sim {

int open_discard_sink() {
    HANDLE sink =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink == INVALID_HANDLE_VALUE) {
        return -1;
    }
    // The descriptor owns the handle from here on: closing it closes the handle.
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(sink), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(sink);
    }
    return descriptor;
}

PavoSimCtAttachFn find_ctapi_attach(void* library) {
    // GetProcAddress hands every export out as one function pointer type.
    return reinterpret_cast<PavoSimCtAttachFn>(reinterpret_cast<void (*)()>(
        GetProcAddress(static_cast<HMODULE>(library), PAVO_SIM_CTAPI_ATTACH_SYMBOL)));
}

}  // namespace pavo::sim
