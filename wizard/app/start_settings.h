// Settings that name files, fixed at start-up: the wizard changes its working directory
// to the folder of a package the user chose, and a relative path given at the start must
// keep naming the same file afterwards.
#pragma once

namespace pavo::wizard {

// The settings whose values are file paths read after start-up, by name.
inline constexpr const char* kPathSettings[] = {"PAVO_CONTENT_KEY_FILE", "PAVO_TRUST_ANCHOR_FILE",
                                                "PAVO_SIM_SCENARIO"};

// Replaces each relative path among those settings by the absolute path it names now.
// Unset and empty settings stay as they are; a path that cannot be made absolute is kept.
void anchor_path_settings();

}  // namespace pavo::wizard
