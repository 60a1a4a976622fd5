// How the layer loads the libraries it names at run time (the CT-API library, the
// simulator): on Windows by absolute paths only, never by a search that includes the working
// directory, and the environment's test hooks only where they are safe
// (library_loading_posix.cpp, library_loading_win32.cpp).
#pragma once

#include <string>
#include <string_view>

namespace pavo::platform {

// The environment variable `name` when it is set and not empty; null otherwise. A test
// hook (PAVO_PLATFORM, PAVO_SIM_LIBRARY) is null in a process with administrator rights on
// Windows, which another program of the same user could have started with its own
// environment; the first hook ignored says so on stderr.
const char* library_setting(const char* name);
const char* test_hook_setting(const char* name);

// Whether the layer loads a library the environment names by `path`. On Windows only an
// absolute path ("C:\…", "\\server\…"): a bare or relative name would be resolved by the
// search order, the working directory included. On POSIX systems any: dlopen looks for a
// bare name in the linker's folders only, and a relative path is the user's own setting.
bool accepted_library_path(std::string_view path);

// Loads the library at the absolute `path`; its own imports are looked for beside it and
// among the system's libraries. The module, or null with the system's reason in `why`.
void* load_library_at(const std::string& path, std::string& why);
void unload_library(void* library);

// The maker's CT-API library by its file name where an installation puts it: on Windows
// the program's folder, this layer's folder, System32 and the absolute folders of PATH, in
// that order, never the working directory; on POSIX systems the dynamic linker's search.
// The module, or null with what was tried and why in `why`.
void* load_installed_library(const char* file, std::string& why);

}  // namespace pavo::platform
