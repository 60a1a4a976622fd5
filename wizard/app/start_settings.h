// Settings that name files, fixed at start-up: the wizard changes its working directory
// to the folder of a package the user chose, and a relative path given at the start must
// keep naming the same file afterwards.
#pragma once

namespace pavo::wizard {

// The settings whose values are file paths read after start-up, by name.
inline constexpr const char* kPathSettings[] = {"PAVO_CONTENT_KEY_FILE", "PAVO_TRUST_ANCHOR_FILE",
                                                "PAVO_SIM_SCENARIO", "PAVO_LINUX_ROOT"};
// Settings that name a library: a bare file name is for the dynamic linker's search and
// stays as it is; a name with a folder in it is a path.
inline constexpr const char* kLibrarySettings[] = {"PAVO_CTAPI_LIBRARY"};

// Replaces each relative path among those settings by the absolute path it names now.
// Unset and empty settings stay as they are; a path that cannot be made absolute is kept.
void anchor_path_settings();

}  // namespace pavo::wizard
