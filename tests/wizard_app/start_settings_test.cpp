// File settings given relative to the start directory keep naming their files after the
// wizard moved its working directory to a package folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/start_settings.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(StartSettings, RelativePathsAreFixedAtTheStartDirectory) {
    const fs::path start = fs::temp_directory_path() / "pavo-start-settings";
    fs::create_directories(start / "packages");
    const fs::path previous = fs::current_path();
    fs::current_path(start);

    struct Case {
        const char* name;
        std::optional<std::string> given;  // nullopt: unset
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"PAVO_CONTENT_KEY_FILE", "keys/content.key", (start / "keys/content.key").string()},
        {"PAVO_TRUST_ANCHOR_FILE", "/etc/velt/anchor.pem", "/etc/velt/anchor.pem"},
        {"PAVO_SIM_SCENARIO", "", ""},
        {"PAVO_LINUX_ROOT", "root", (start / "root").string()},
        {"PAVO_CTAPI_LIBRARY", "lib/libctvelt32.so", (start / "lib/libctvelt32.so").string()},
    };
    for (const Case& c : cases) {
        ::setenv(c.name, c.given->c_str(), 1);
    }
    pavo::wizard::anchor_path_settings();
    // What the wizard does when the user picks a package in another folder; a second
    // anchoring there must not move the paths again.
    fs::current_path(start / "packages");
    pavo::wizard::anchor_path_settings();
    for (const Case& c : cases) {
        EXPECT_EQ(setting(c.name), c.after) << c.name;
    }

    // A bare library name is for the dynamic linker's search, not a file here.
    ::setenv("PAVO_CTAPI_LIBRARY", "libctvelt32.so", 1);
    pavo::wizard::anchor_path_settings();
    EXPECT_EQ(setting("PAVO_CTAPI_LIBRARY"), "libctvelt32.so");

    ::unsetenv("PAVO_TRUST_ANCHOR_FILE");
    pavo::wizard::anchor_path_settings();
    EXPECT_EQ(setting("PAVO_TRUST_ANCHOR_FILE"), std::nullopt) << "an unset setting stays unset";

    fs::current_path(previous);
    fs::remove_all(start);
    for (const Case& c : cases) {
        ::unsetenv(c.name);
    }
}

}  // namespace
