/*
 * Writes diagnostic lines to stderr, each prefixed with "pavo-trace: ", while the PAVO_TRACE
 * setting is on, and renders byte buffers as hex text for such lines.
 */
#include "pavo/platform/trace.h"
#include "pavo/environment.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pavo::platform {

bool trace_on() {
    // Read only once, on the first call, so a later change of PAVO_TRACE goes unseen; an unset
    // value, an empty value or "0" turns tracing off.
    static const bool on = [] {
        const char* value = pavo::environment_setting("PAVO_TRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return on;
}

void trace_line(const char* format, ...) {
    // One line at a time: the worker thread and the caller's thread both trace.
    static std::mutex lock;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    // A line longer than 511 characters is cut short; the text is formatted before the lock is
    // taken, so the lock guards only the write.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::lock_guard guard(lock);
    std::fprintf(stderr, "pavo-trace: %s\n", line);
    std::fflush(stderr);
}

void trace_bytes(char* text, std::size_t capacity, const void* data, std::size_t size,
                 std::size_t shown) {
    if (capacity == 0) {
        return;
    }
    text[0] = '\0';
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t used = 0;
    const std::size_t count = bytes == nullptr ? 0 : (size < shown ? size : shown);
    // Each byte needs at most three characters plus the NUL, so the check keeps room for them;
    // showing 3 of 10 bytes gives "0a 0b 0c ...".
    for (std::size_t i = 0; i < count && used + 4 < capacity; ++i) {
        used += static_cast<std::size_t>(
            std::snprintf(text + used, capacity - used, i == 0 ? "%02x" : " %02x", bytes[i]));
    }
    if (count < size && used + 5 < capacity) {
        std::snprintf(text + used, capacity - used, " ...");
    }
}

}  // namespace pavo::platform
