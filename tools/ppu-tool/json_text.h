// JSON texts of whatever bytes a package holds: the output is valid UTF-8 and no control
// character reaches a terminal that shows it.
#pragma once

#include <string>
#include <string_view>

// `text` as a JSON string literal, quotes included: C0 controls, DEL and the C1 controls
// (U+0080 to U+009F) as \u escapes, a byte that is not part of well-formed UTF-8 as \ufffd.
std::string json_quoted(std::string_view text);

// The same for a text that may be missing: null for a null pointer.
std::string json_quoted_or_null(const char* text);
