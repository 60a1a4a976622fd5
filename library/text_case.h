// ASCII letter case for the texts the library compares without regard to case: device
// paths, registry properties, descriptor texts.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace pavo {

inline std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

inline std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace pavo
