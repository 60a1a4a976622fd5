/*
 * Builds the entries of a directory listing. Each entry's name is tested against a wildcard, with
 * ASCII case folded. Matching regular files and subdirectories are collected apart and each group
 * is sorted without regard to case. The folders are then appended after the files, each in
 * brackets. Paths go through file_path and path_text, so UTF-8 names and long Windows paths
 * survive the round trip.
 */
#include "ui/directory_listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ui/file_path.h"

namespace pavo::wizard {

namespace {

// Folds only ASCII A to Z; the bytes of multibyte UTF-8 characters pass unchanged, so letters
// outside ASCII still compare by their case.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool less_ignoring_case(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return fold(x) < fold(y); });
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and the name position where it was met; a later mismatch comes
            // back here with the star taking one more character. Example: "*.ppu" against "a.ppu":
            // the star first takes nothing, '.' fails on 'a', so resume becomes 1 and '.' is tried
            // at name[1], which matches.
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<std::string> list_directory(const std::string& directory, std::string_view pattern) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::error_code error;
    std::filesystem::directory_iterator it(file_path(directory.empty() ? "." : directory), error);
    // Iteration stops at the first error and keeps the names found so far; a directory that cannot
    // be opened yields an empty list.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = path_text(it->path().filename());
        if (!wildcard_match(pattern, name)) {
            continue;
        }
        std::error_code kind_error;
        // Entries that are neither directories nor regular files, or whose kind cannot be read,
        // are left out.
        if (it->is_directory(kind_error)) {
            folders.push_back(name);
        } else if (it->is_regular_file(kind_error)) {
            files.push_back(name);
        }
    }
    std::sort(files.begin(), files.end(), less_ignoring_case);
    std::sort(folders.begin(), folders.end(), less_ignoring_case);
    for (const std::string& folder : folders) {
        files.push_back("[" + folder + "]");
    }
    return files;
}

}  // namespace pavo::wizard
