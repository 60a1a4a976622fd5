// The wizard's paths are UTF-8 text, as the user typed or chose them; the file system wants
// its own form. On Windows a narrow std::filesystem::path is read in the ANSI code page,
// which loses every character outside it, and Windows' own calls stop at 260 characters
// unless the path is handed over in its extended form: both conversions go through here.
#pragma once

#include <filesystem>
#include <string>

namespace pavo::wizard {

// The path a UTF-8 path text names, for taking it apart or making it absolute.
std::filesystem::path utf8_path(const std::string& text);

// The file-system path of a UTF-8 path text, to open or ask about. On Windows an absolute path
// longer than the classic limit gets the extended prefix (\\?\), so that it opens like any other.
std::filesystem::path file_path(const std::string& text);

// The UTF-8 text of a path, without the extended prefix.
std::string path_text(const std::filesystem::path& path);

}  // namespace pavo::wizard
