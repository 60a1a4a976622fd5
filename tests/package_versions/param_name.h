// Test names from a case's own text, so that ctest lists "Texts/ParseVersionTextTest.
// GivesTriple/v5_2_14" rather than an index or the case's raw bytes, and a name stays the
// same when cases are added before it.
#pragma once

#include <cctype>
#include <string>

namespace testnames {

// Letters and digits stay; "." becomes "_", a blank "_", anything else "x" and its code;
// an empty text is "empty", no text "null". A leading "v" keeps the name an identifier.
inline std::string Readable(const char* text) {
    if (text == nullptr) {
        return "null";
    }
    if (*text == '\0') {
        return "empty";
    }
    std::string name = "v";
    for (const char* c = text; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (std::isalnum(byte) != 0) {
            name += *c;
        } else if (*c == '.' || *c == ' ') {
            name += '_';
        } else {
            name += 'x' + std::to_string(byte);
        }
    }
    return name;
}

}  // namespace testnames
