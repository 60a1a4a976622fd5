// The names a combo box shows for a directory listing: the files of a directory that match
// a wildcard and its matching subdirectories as "[name]", the way the PC's file dialogs and
// combo boxes list them. Shared by the hosts, so every window lists the same packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pavo::wizard {

// True when `name` matches `pattern` ('*' any run, '?' one character), ignoring the case
// of ASCII letters as the PC's file system does.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Files of `directory` matching `pattern`, sorted without regard to case, followed by the
// matching subdirectories as "[name]". An unreadable directory lists nothing.
std::vector<std::string> list_directory(const std::string& directory, std::string_view pattern);

}  // namespace pavo::wizard
