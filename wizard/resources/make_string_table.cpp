// Build-time tool: turns strings.tsv into a C++ table. It refuses a table with a missing,
// doubled or misplaced id, a bad escape or text that is not UTF-8, so that a slip in the
// resource fails the build instead of showing the user a wrong or broken text.
//
// Usage: make_string_table <strings.tsv> <output.cpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kFirstId = 96;
constexpr int kLastId = 193;
constexpr int kRows = kLastId - kFirstId + 1;
constexpr int kLanguages = 3;

bool fail(int line_number, const std::string& what) {
    std::cerr << "strings.tsv:" << line_number << ": " << what << "\n";
    return false;
}

// Checks that `text` is well-formed UTF-8 without overlong forms or surrogates.
bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned int code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Reads one quoted field starting at `pos`; leaves `pos` just after the closing quote.
bool read_quoted(const std::string& line, std::size_t& pos, std::string& out, int line_number) {
    if (pos >= line.size() || line[pos] != '"') {
        return fail(line_number, "a text must start with a double quote");
    }
    ++pos;
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == '"') {
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return fail(line_number, "control character inside a text");
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size()) {
            break;
        }
        const char e = line[pos++];
        if (e == 'n') {
            out += '\n';
        } else if (e == '"' || e == '\\') {
            out += e;
        } else {
            return fail(line_number, std::string("unknown escape \\") + e);
        }
    }
    return fail(line_number, "text without closing quote");
}

// Writes `text` as a C++ string literal; octal escapes keep every byte exact whatever the
// compiler's source and execution character sets are.
void write_literal(std::ostream& out, const std::string& text) {
    out << '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else if (byte < 0x20 || byte >= 0x7F || c == '?') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", static_cast<unsigned int>(byte));
            out << buffer;
        } else {
            out << c;
        }
    }
    out << '"';
}

bool parse_table(std::istream& in, std::vector<std::string>& texts) {
    texts.assign(static_cast<std::size_t>(kRows * kLanguages), std::string());
    std::string line;
    int line_number = 0;
    int expected_id = kFirstId;
    while (std::getline(in, line)) {
        ++line_number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::size_t pos = 0;
        int id = 0;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && id < 100000) {
            id = id * 10 + (line[pos] - '0');
            ++pos;
        }
        if (pos == 0) {
            return fail(line_number, "a row must start with its English id");
        }
        if (id != expected_id) {
            return fail(line_number, "expected id " + std::to_string(expected_id) + ", found " +
                                         std::to_string(id));
        }
        for (int language = 0; language < kLanguages; ++language) {
            if (pos >= line.size() || line[pos] != '\t') {
                return fail(line_number,
                            "expected a tab before text " + std::to_string(language + 1));
            }
            ++pos;
            std::string text;
            if (!read_quoted(line, pos, text, line_number)) {
                return false;
            }
            if (!is_utf8(text)) {
                return fail(line_number, "text is not UTF-8");
            }
            texts[static_cast<std::size_t>(language * kRows + (id - kFirstId))] = text;
        }
        if (pos != line.size()) {
            return fail(line_number, "unexpected characters after the French text");
        }
        ++expected_id;
    }
    if (expected_id != kLastId + 1) {
        return fail(line_number, "the table ends before id " + std::to_string(kLastId));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_string_table <strings.tsv> <output.cpp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::string> texts;
    if (!parse_table(in, texts)) {
        return 1;
    }
    std::ostringstream out;
    out << "// Generated from wizard/resources/strings.tsv by make_string_table. Do not edit.\n"
        << "#include \"resources/string_table.h\"\n\n"
        << "namespace pavo::wizard::res {\n\n"
        << "const char* const kStringTable[kStringTableSize] = {\n";
    for (std::size_t index = 0; index < texts.size(); ++index) {
        out << "    /* " << (kFirstId + static_cast<int>(index)) << " */ ";
        write_literal(out, texts[index]);
        out << ",\n";
    }
    out << "};\n\n}  // namespace pavo::wizard::res\n";
    // Written in one go, so that an interrupted build never leaves half a table behind.
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::cerr << "cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
