// The wizard's string table: three blocks of 98 texts, English 96-193, German 194-291,
// French 292-389. Generated at build time from strings.tsv (UTF-8).
#pragma once

namespace pavo::wizard::res {

inline constexpr int kFirstStringId = 96;
inline constexpr int kLastEnglishStringId = 193;
inline constexpr int kStringsPerLanguage = 98;
inline constexpr int kStringTableSize = 3 * kStringsPerLanguage;

// Entry i holds string id kFirstStringId + i.
extern const char* const kStringTable[kStringTableSize];

}  // namespace pavo::wizard::res
