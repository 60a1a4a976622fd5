#include <dlfcn.h>
#include <fcntl.h>

#include "sim_system.h"

namespace pavo::sim {

int open_discard_sink() {
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

PavoSimCtAttachFn find_ctapi_attach(void* library) {
    // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
    return reinterpret_cast<PavoSimCtAttachFn>(dlsym(library, PAVO_SIM_CTAPI_ATTACH_SYMBOL));
}

}  // namespace pavo::sim
