// Load and unload of the shared library: the PC's process attach and detach.
#include "interface/library_state.h"

namespace {

__attribute__((constructor)) void on_load() {
    pavo::library::library_attach();
}
__attribute__((destructor)) void on_unload() {
    pavo::library::library_detach();
}

}  // namespace
