#include <windows.h>

#include "pavo/platform/language.h"

namespace pavo::platform {

// The system's default language, not the user's interface language: the wizard's texts
// follow the PC's language, whoever is logged on.
std::uint16_t system_default_language() {
    return GetSystemDefaultLangID();
}

}  // namespace pavo::platform
