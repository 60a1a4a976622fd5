// Module references through the Windows loader: a reference is a counted module handle
// (GetModuleHandleEx by address); the drop at thread exit is a fiber-local value whose
// callback Windows runs as the thread ends, after its start routine has returned and
// before the loader's thread-detach notices. The callback lives in the layer, which is
// never unloaded, so the code that runs after the drop never belongs to the dropped module.
// (The thread library is linked into each module, so its thread-specific destructors would
// run in the code of the module that created the thread.)
#include <windows.h>

#include <mutex>

#include "pavo/platform/modules.h"

namespace pavo::platform {
namespace {

DWORD g_exit_slot = FLS_OUT_OF_INDEXES;
std::once_flag g_exit_slot_once;

// Runs in the exiting thread once it has left every module's code; this may unload the
// module, so it must live here, in a module that is never unloaded.
void WINAPI drop_at_exit(void* module) {
    if (module != nullptr) {
        FreeLibrary(static_cast<HMODULE>(module));
    }
}

// The layer pins itself: drop_at_exit must stay mapped, also when the layer was loaded only
// as a dependency of a module that is now being unloaded.
void keep_layer_loaded() {
    HMODULE layer = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&drop_at_exit), &layer);
}

void make_exit_slot() {
    keep_layer_loaded();
    g_exit_slot = FlsAlloc(drop_at_exit);
}

}  // namespace

void* pin_module(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address),
                            &module)) {
        return nullptr;
    }
    return module;
}

void release_module(void* module) {
    if (module != nullptr) {
        FreeLibrary(static_cast<HMODULE>(module));
    }
}

void release_module_at_thread_exit(void* module) {
    if (module == nullptr) {
        return;
    }
    std::call_once(g_exit_slot_once, make_exit_slot);
    // Should this fail, the reference is never dropped: a module that stays loaded is the
    // safe side of a module unloaded under a running thread.
    if (g_exit_slot != FLS_OUT_OF_INDEXES) {
        (void)FlsSetValue(g_exit_slot, module);
    }
}

}  // namespace pavo::platform
