#include <dlfcn.h>

#include <cstdlib>

#include "library_loading.h"
#include "pavo/environment.h"

namespace pavo::platform {

const char* library_setting(const char* name) {
    const char* value = pavo::environment_setting(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// dlopen never looks in the working directory for a bare name, and a program the user
// starts runs with the user's own environment, so the hooks keep their meaning here.
const char* test_hook_setting(const char* name) {
    return library_setting(name);
}

bool accepted_library_path(std::string_view path) {
    return !path.empty();
}

void* load_library_at(const std::string& path, std::string& why) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        why = error != nullptr ? error : "not found";
    }
    return library;
}

void unload_library(void* library) {
    if (library != nullptr) {
        dlclose(library);
    }
}

void* load_installed_library(const char* file, std::string& why) {
    // A bare name: the dynamic linker's own search (LD_LIBRARY_PATH, the cache, the
    // system's folders); a name with a slash is the user's own setting.
    return load_library_at(file, why);
}

}  // namespace pavo::platform
