// Texts from a package or a terminal (member names, subjects, product strings) are not ours:
// printed raw, an escape sequence in one would drive the user's terminal and a line break
// would forge a line. This is the one place that makes such a text safe to print.
#pragma once

#include <string>
#include <string_view>

// `text` with every control character written as an escape: \n, \r, \t; \x1b style for the
// other C0 bytes, DEL and every byte that is not part of well-formed UTF-8; \u009b style for
// the C1 controls (U+0080 to U+009F). Well-formed UTF-8 letters are kept.
std::string PrintableText(std::string_view text);
