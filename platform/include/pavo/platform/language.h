// The PC's default language, as a Windows language identifier.
#pragma once

#include <cstdint>

#include "pavo/platform/export.h"

namespace pavo::platform {

inline constexpr std::uint16_t kLangEnglishUs = 0x0409;
inline constexpr std::uint16_t kLangGerman = 0x0407;
inline constexpr std::uint16_t kLangFrench = 0x040C;

// On Linux taken from LC_ALL, then LC_MESSAGES, then LANG (the first that is set and not
// empty): "de…" gives German, "fr…" French, anything else English (US).
PAVO_PLATFORM_API std::uint16_t system_default_language();

// Primary language of an identifier (its low ten bits): 7 German, 12 French, 9 English.
constexpr std::uint16_t primary_language(std::uint16_t lang_id) {
    return lang_id & 0x3FFu;
}

}  // namespace pavo::platform
