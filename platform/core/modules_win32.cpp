// Module references through the Windows loader: a reference is a counted module handle
// (GetModuleHandleEx by address); the drop at thread exit is a thread-specific value whose
// destructor the thread library runs after the thread's start routine has returned. The
// thread library (libwinpthread-1.dll) is a DLL of its own, so the code that runs after the
// drop never belongs to the module being dropped.
#include <windows.h>

#include <pthread.h>

#include "pavo/platform/modules.h"

namespace pavo::platform {
namespace {

pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

// Runs in the exiting thread once it has left every module's code; this may unload the
// module, so it must live here, in a module that is never unloaded.
void drop_at_exit(void* module) {
    FreeLibrary(static_cast<HMODULE>(module));
}

// The layer pins itself: drop_at_exit must stay mapped, also when the layer was loaded only
// as a dependency of a module that is now being unloaded.
void keep_layer_loaded() {
    HMODULE layer = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&g_exit_key), &layer);
}

void make_exit_key() {
    keep_layer_loaded();
    pthread_key_create(&g_exit_key, drop_at_exit);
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
    pthread_once(&g_exit_key_once, make_exit_key);
    // Should this fail, the reference is never dropped: a module that stays loaded is the
    // safe side of a module unloaded under a running thread.
    (void)pthread_setspecific(g_exit_key, module);
}

}  // namespace pavo::platform
