/*
 * Picks the language from POSIX locale variables: the first of LC_ALL, LC_MESSAGES and LANG that
 * is set and not empty decides. A "de" or "fr" prefix chooses German or French, anything else US
 * English; e.g. LANG=de_DE.UTF-8 gives kLangGerman.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "pavo/platform/language.h"

namespace pavo::platform {

std::uint16_t system_default_language() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) {
        return kLangEnglishUs;
    }
    if (std::strncmp(locale, "de", 2) == 0) {
        return kLangGerman;
    }
    if (std::strncmp(locale, "fr", 2) == 0) {
        return kLangFrench;
    }
    return kLangEnglishUs;
}

}  // namespace pavo::platform
