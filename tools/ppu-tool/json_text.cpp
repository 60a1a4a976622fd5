#include "json_text.h"

#include <cstdint>
#include <cstdio>

namespace {

void append_escape(std::string* out, unsigned code) {
    char escape[8];
    // Four lowercase hex digits. Every code passed here, up to 0xFFFD, fits them.
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out->append(escape);
}

// The length of the well-formed UTF-8 sequence at `at` (2 to 4), and its code point; 0 when
// the bytes there are no such sequence (overlong forms and surrogates included).
std::size_t sequence_at(std::string_view text, std::size_t at, unsigned* code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned min = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms. Leads above F4
    // would encode values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *code = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *code = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *code = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        *code = (*code << 6) | (byte(i) & 0x3F);
    }
    // min refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800. The range check
    // also refuses surrogates and values above U+10FFFF.
    if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string json_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++at;
        } else if (c == '\n') {
            out.append("\\n");
            ++at;
        } else if (c == '\t') {
            out.append("\\t");
            ++at;
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(&out, c);
            ++at;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++at;
        } else {
            unsigned code = 0;
            const std::size_t length = sequence_at(text, at, &code);
            if (length == 0) {
                append_escape(&out, 0xFFFD);
                ++at;
            } else if (code <= 0x9F) {
                append_escape(&out, code);
                at += length;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string json_quoted_or_null(const char* text) {
    return text != nullptr ? json_quoted(text) : std::string("null");
}
