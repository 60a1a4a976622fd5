#include "ui/library_text.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "ui/file_path.h"
#endif

namespace pavo::wizard {

#ifdef _WIN32
namespace {

std::wstring wide_of(const std::string& text) {
    return utf8_path(text).native();
}

// The ANSI text of `wide`, or false when a character has no place in the code page (the
// system would put a '?' or a look-alike there, which names another file).
bool ansi_of(const std::wstring& wide, std::string& text) {
    text.clear();
    if (wide.empty()) {
        return true;
    }
    BOOL lost = FALSE;
    const int length =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost);
    if (length <= 0 || lost) {
        return false;
    }
    text.assign(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text.data(), length, nullptr, &lost);
    return !lost;
}

// The library counts the path's characters (UTF-16 code units), not its bytes.
bool fits(const std::wstring& wide, std::string& text) {
    return ansi_of(wide, text) && wide.size() <= kLibraryPathLimit;
}

// The short (8.3) form of an existing path; empty when the file system has none.
std::wstring short_form(const std::wstring& path) {
    const std::wstring extended = file_path(path_text(std::filesystem::path(path))).native();
    const DWORD length = GetShortPathNameW(extended.c_str(), nullptr, 0);
    if (length == 0) {
        return {};
    }
    std::wstring shorter(length, L'\0');
    const DWORD got = GetShortPathNameW(extended.c_str(), shorter.data(), length);
    if (got == 0 || got >= length) {
        return {};
    }
    shorter.resize(got);
    return wide_of(path_text(std::filesystem::path(shorter)));  // without the extended prefix
}

}  // namespace

bool library_path(const std::string& path, std::string& text) {
    const std::wstring wide = wide_of(path);
    if (fits(wide, text)) {
        return true;
    }
    // The file itself may exist already; a backup never does, so its folder is shortened
    // and its own name must fit as it is.
    if (const std::wstring whole = short_form(wide); !whole.empty() && fits(whole, text)) {
        return true;
    }
    const std::filesystem::path file(wide);
    const std::wstring folder = short_form(file.parent_path().native());
    if (!folder.empty() && fits((std::filesystem::path(folder) / file.filename()).native(), text)) {
        return true;
    }
    text.clear();
    return false;
}

std::string library_path_problem(const std::string& path) {
    std::string ansi;
    const bool holds = ansi_of(wide_of(path), ansi);
    return std::string("The path ") + path + " cannot be handed to the terminal library: " +
           (holds ? "it is longer than " + std::to_string(kLibraryPathLimit) + " characters"
                  : "it has characters that the Windows code page (" + std::to_string(GetACP()) +
                        ") cannot hold") +
           ", and its folder has no short (8.3) name that would do instead. Name a file in a "
           "folder with a shorter name of plain letters.";
}

std::string from_library_text(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return std::string(text);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return path_text(std::filesystem::path(wide));
}

#else

bool library_path(const std::string& path, std::string& text) {
    text = path;
    return true;
}

std::string library_path_problem(const std::string& path) {
    return "The path " + path + " cannot be handed to the terminal library.";
}

std::string from_library_text(std::string_view text) {
    return std::string(text);
}

#endif

}  // namespace pavo::wizard
