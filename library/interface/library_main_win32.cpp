// Load and unload of the DLL: process attach and detach.
#include <windows.h>

#include "interface/library_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            pavo::library::library_attach();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved not null) the other threads are already gone, maybe
            // while holding a lock of the layer; Windows reclaims everything anyway.
            if (reserved == nullptr) {
                pavo::library::library_detach();
            }
            break;
        default:
            break;  // thread attach and detach do nothing
    }
    return TRUE;  // loading always succeeds
}
