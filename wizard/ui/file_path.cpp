/*
 * Converts between the wizard's UTF-8 path text and std::filesystem::path by reinterpreting the
 * bytes as char8_t, so no code-page conversion takes place. On Windows, file_path adds the
 * extended prefix to long absolute paths and path_text strips it again.
 */
#include "ui/file_path.h"

#include <string_view>

namespace pavo::wizard {

namespace {

#ifdef _WIN32
// Paths at or over this length fail in Windows' calls without the extended prefix.
constexpr std::size_t kClassicPathLimit = 260;
constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";
#endif

}  // namespace

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::filesystem::path file_path(const std::string& text) {
    std::filesystem::path path = utf8_path(text);
#ifdef _WIN32
    const std::wstring& native = path.native();
    // Short, relative or already prefixed paths are returned as they are; a relative path cannot
    // take the prefix.
    if (native.size() < kClassicPathLimit || !path.is_absolute() ||
        native.starts_with(kExtendedPrefix)) {
        return path;
    }
    // The extended form is taken literally: separators and "." or ".." must be resolved
    // first.
    std::wstring normal = path.lexically_normal().make_preferred().native();
    // A UNC path "\\server\share\..." becomes "\\?\UNC\server\share\...", dropping its own two
    // leading backslashes.
    if (normal.starts_with(L"\\\\")) {
        return std::filesystem::path(std::wstring(kExtendedUncPrefix) + normal.substr(2));
    }
    return std::filesystem::path(std::wstring(kExtendedPrefix) + normal);
#else
    return path;
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    std::wstring native = path.native();
    // The UNC form is tested first because it also begins with the plain extended prefix.
    if (native.starts_with(kExtendedUncPrefix)) {
        native = L"\\\\" + native.substr(kExtendedUncPrefix.size());
    } else if (native.starts_with(kExtendedPrefix)) {
        native = native.substr(kExtendedPrefix.size());
    }
    const std::u8string text = std::filesystem::path(native).u8string();
#else
    const std::u8string text = path.u8string();
#endif
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace pavo::wizard
