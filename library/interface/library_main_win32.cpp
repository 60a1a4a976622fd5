// Load and unload of the DLL: process attach and detach.
#include <windows.h>

#include "interface/library_state.h"
#include "own_folder_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // The platform DLL comes from our own folder before anything calls into it; a
            // library without it could only fail every call, so it does not load at all.
            if (!pavo::win32::load_platform_from_own_folder()) {
                return FALSE;
            }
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
    return TRUE;
}
