// Texts at the border to a Windows caller: the exports' and the wizard's 8-bit texts are in
// the system's ANSI code page (CP_ACP); the layer's own texts are UTF-8 and the Win32 calls
// take UTF-16. Header only, so that the library and the wizard share it without a
// platform export. Windows only.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pavo::platform {

// The UTF-16 form of `text` in code page `code_page`; false (with GetLastError's reason,
// ERROR_NO_UNICODE_TRANSLATION for bytes the code page has no character for) when it does
// not convert. Nothing is replaced or dropped: a text converts whole or not at all.
inline bool text_to_wide(UINT code_page, std::string_view text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    const int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                               static_cast<int>(text.size()), wide.data(), length) == length;
}

// `wide` in code page `code_page`; false when a character has no form there (never a "?" or
// a best-fit look-alike, which could name another file).
inline bool wide_to_text(UINT code_page, std::wstring_view wide, std::string& text) {
    text.clear();
    if (wide.empty()) {
        return true;
    }
    BOOL lossy = FALSE;
    const DWORD flags = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL* lossy_out = code_page == CP_UTF8 ? nullptr : &lossy;
    const int length =
        WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()), nullptr,
                            0, nullptr, lossy_out);
    if (length <= 0 || lossy) {
        if (lossy) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        }
        return false;
    }
    text.resize(static_cast<std::size_t>(length));
    return WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                               text.data(), length, nullptr, lossy_out) == length &&
           !lossy;
}

// An ANSI text of the caller as the layer's UTF-8, with its length in characters (UTF-16
// code units: every ANSI code page's characters lie in the Basic Multilingual Plane).
inline bool ansi_to_utf8(std::string_view ansi, std::string& utf8, std::size_t& characters) {
    std::wstring wide;
    if (!text_to_wide(CP_ACP, ansi, wide)) {
        return false;
    }
    characters = wide.size();
    return wide_to_text(CP_UTF8, wide, utf8);
}

// A UTF-8 text of the layer in the ANSI code page; false when it has no form there.
inline bool utf8_to_ansi(std::string_view utf8, std::string& ansi) {
    std::wstring wide;
    return text_to_wide(CP_UTF8, utf8, wide) && wide_to_text(CP_ACP, wide, ansi);
}

}  // namespace pavo::platform
#endif
