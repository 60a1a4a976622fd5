// Settings read from the environment (PAVO_*). On Linux through secure_getenv: a process
// started with more rights than its caller (setuid, file capabilities) takes no library,
// simulator, trace or folder that the caller's environment names.
#pragma once

#include <cstdlib>

namespace pavo {

inline const char* environment_setting(const char* name) {
#ifdef __linux__
    return ::secure_getenv(name);
#else
    return std::getenv(name);
#endif
}

}  // namespace pavo
