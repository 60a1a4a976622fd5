// Texts that cross to and from the library's exports. The wizard's texts are UTF-8; on
// Windows the exports take and give the system's ANSI code page, as every program that
// calls them does. Elsewhere the texts pass unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pavo::wizard {

// The longest path the library takes, in characters of the text it is handed.
inline constexpr std::size_t kLibraryPathLimit = 260;

// The form in which `path` (UTF-8) is handed to the library: on Windows its ANSI text,
// or, when the ANSI code page cannot hold it or it is too long, the same path with its
// folder in the short (8.3) form. False when no form fits: the library would create a file
// of another name, or none.
bool library_path(const std::string& path, std::string& text);

// Why `path` cannot be handed to the library, for a message that says what to do.
std::string library_path_problem(const std::string& path);

// A text the library gave (a terminal's product text) as UTF-8.
std::string from_library_text(std::string_view text);

}  // namespace pavo::wizard
