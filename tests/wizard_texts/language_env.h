// Sets the PC's default language (through the locale variables) for one test and puts the
// previous value back afterwards.
//
// Only for a test whose process runs no other thread meanwhile: setenv may move the
// environment under a getenv on another thread and crash it. Where threads run (Qt, the
// simulated PC, the library's worker), the locale is given to the process before it starts
// (ENVIRONMENT of the test), one run per language.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class ScopedLocale {
  public:
    explicit ScopedLocale(const char* lc_all) {
        if (const char* old = std::getenv("LC_ALL")) {
            saved_ = old;
        }
        setenv("LC_ALL", lc_all, 1);
    }
    ~ScopedLocale() {
        if (saved_) {
            setenv("LC_ALL", saved_->c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

  private:
    std::optional<std::string> saved_;
};

// True when `text` is well-formed UTF-8 (no stray Windows-1252 bytes).
inline bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
        } else if (lead >= 0x80) {
            return false;
        }
        if (i + extra >= text.size() && extra > 0) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0u) != 0x80u) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}
