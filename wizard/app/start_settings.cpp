#include "app/start_settings.h"
#include "pavo/environment.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pavo::wizard {

namespace {

void anchor_setting(const char* name, bool bare_name_is_a_search) {
    const char* value = pavo::environment_setting(name);
    if (value == nullptr || *value == '\0') {
        return;
    }
    const std::filesystem::path path(value);
    if (path.is_absolute() || (bare_name_is_a_search && !path.has_parent_path())) {
        return;
    }
    std::error_code error;
    const std::filesystem::path anchored = std::filesystem::absolute(path, error);
    if (!error) {
        ::setenv(name, anchored.c_str(), 1);
    }
}

}  // namespace

void anchor_path_settings() {
    for (const char* name : kPathSettings) {
        anchor_setting(name, false);
    }
    // The CT-API library is loaded when a card terminal is first needed, which may be
    // after the working directory has moved.
    for (const char* name : kLibrarySettings) {
        anchor_setting(name, true);
    }
}

}  // namespace pavo::wizard
