// Reads a text file of the string table's form (wizard/resources/strings.tsv): one line per
// text, a key and three quoted texts (English, German, French) separated by tabs, "#"
// lines and empty lines skipped. The reader is the tests' own, so that a fault in the
// build step that turns strings.tsv into the program's table cannot hide in both.
#pragma once

#include <array>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace texttest {

// By key, the texts in the order English, German, French.
using TextFile = std::map<std::string, std::array<std::string, 3>>;

// Index of a language in a TextFile entry for the dialog's language offset (0, 98, 196).
inline std::size_t language_index(int language_offset) {
    return static_cast<std::size_t>(language_offset / 98);
}

// One quoted text starting at `at`; `at` ends after the closing quote.
inline std::string read_quoted(const std::string& line, std::size_t& at) {
    if (at >= line.size() || line[at] != '"') {
        throw std::runtime_error("text without its opening quote: " + line);
    }
    std::string text;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            ++at;
            return text;
        }
        if (c == '\\' && at + 1 < line.size()) {
            const char next = line[++at];
            text += next == 'n' ? '\n' : next;
        } else {
            text += c;
        }
    }
    throw std::runtime_error("text without its closing quote: " + line);
}

inline TextFile read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    TextFile file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::size_t at = line.find('\t');
        if (at == std::string::npos) {
            throw std::runtime_error("line without texts: " + line);
        }
        const std::string key = line.substr(0, at);
        std::array<std::string, 3> texts;
        for (std::string& text : texts) {
            if (at >= line.size() || line[at] != '\t') {
                throw std::runtime_error("fewer than three texts: " + line);
            }
            ++at;
            text = read_quoted(line, at);
        }
        if (at != line.size()) {
            throw std::runtime_error("more than three texts: " + line);
        }
        if (!file.emplace(key, texts).second) {
            throw std::runtime_error("key twice: " + key);
        }
    }
    return file;
}

}  // namespace texttest
