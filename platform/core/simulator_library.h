// What loading the simulator's library needs from the system: where this platform library
// lies and how a library is loaded for good (simulator_library_posix.cpp,
// simulator_library_win32.cpp). The rules of where to look are simulator_loader.cpp's.
#pragma once

#include <string>

namespace pavo::platform {

// The simulator library's file name on this system.
extern const char* const kSimulatorLibraryFile;
// The separator between a folder and the name below it.
extern const char kFolderSeparator;

// The folder this platform library was loaded from, with its closing separator; empty when
// the system cannot tell.
std::string platform_folder();

// Loads the library at `path` for the life of the process (never unloaded: its backend and
// its threads outlive any caller). False, with the system's reason in `why`, when it cannot.
bool load_library_for_good(const std::string& path, std::string& why);

}  // namespace pavo::platform
