// Letter case for the texts this system compares or writes without regard to case: device
// paths, serial numbers, GUIDs, registry names, descriptor texts. Only ASCII letters change;
// every layer uses these, so that two places never disagree on what "the same text" is.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace pavo {

inline char lower_char(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

inline char upper_char(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// In place, over a std::string or a fixed char array (its terminating zeros stay zeros).
template <typename Text>
void make_lower(Text& text) {
    for (char& c : text) {
        c = lower_char(c);
    }
}

template <typename Text>
void make_upper(Text& text) {
    for (char& c : text) {
        c = upper_char(c);
    }
}

inline std::string to_lower(std::string_view text) {
    std::string out(text);
    make_lower(out);
    return out;
}

inline std::string to_upper(std::string_view text) {
    std::string out(text);
    make_upper(out);
    return out;
}

// Equal apart from letter case.
inline bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_char(x) == lower_char(y);
           });
}

}  // namespace pavo
