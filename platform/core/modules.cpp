// Module references through the dynamic loader: a reference is a dlopen handle of an
// object that is already loaded; the drop at thread exit is a thread-specific value whose
// destructor the C library runs after the thread's start routine has returned.
#include <dlfcn.h>
#include <pthread.h>

#include "pavo/platform/modules.h"

namespace pavo::platform {
namespace {

pthread_key_t g_exit_key;
pthread_once_t g_exit_key_once = PTHREAD_ONCE_INIT;

// Runs in the exiting thread once it has left every module's code; this may unload the
// module, so it must live here, in a module that is never unloaded.
void drop_at_exit(void* module) {
    dlclose(module);
}

// The layer's own reference, never dropped: drop_at_exit must stay mapped, also when the
// layer was loaded only as a dependency of a module that is now being unloaded.
void keep_layer_loaded() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&g_exit_key), &info) != 0 &&
        info.dli_fname != nullptr) {
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

void make_exit_key() {
    keep_layer_loaded();
    pthread_key_create(&g_exit_key, drop_at_exit);
}

}  // namespace

void* pin_module(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void release_module(void* module) {
    if (module != nullptr) {
        dlclose(module);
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
