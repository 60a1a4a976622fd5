#include "app/start_settings.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pavo::wizard {

void anchor_path_settings() {
    for (const char* name : kPathSettings) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::filesystem::path path(value);
        if (path.is_absolute()) {
            continue;
        }
        std::error_code error;
        const std::filesystem::path anchored = std::filesystem::absolute(path, error);
        if (!error) {
            ::setenv(name, anchored.c_str(), 1);
        }
    }
}

}  // namespace pavo::wizard
