#include "app/start_settings.h"

#include <filesystem>
#include <optional>
#include <string>

#include "app/process_setup.h"
#include "ui/file_path.h"

namespace pavo::wizard {

namespace {

void anchor_setting(const char* name, bool bare_name_is_a_search) {
    const std::optional<std::string> value = read_setting(name);
    if (!value || value->empty()) {
        return;
    }
    const std::filesystem::path path = utf8_path(*value);
    if (path.is_absolute() || (bare_name_is_a_search && !path.has_parent_path())) {
        return;
    }
    std::error_code error;
    const std::filesystem::path anchored = std::filesystem::absolute(path, error);
    if (!error) {
        write_setting(name, path_text(anchored));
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
