// The wizard's rules that hold for every terminal, judged on an opened package with the
// package library's own checks: a package that breaks one is refused by the wizard whatever
// terminal it is offered to, so `build` refuses to make it and `inspect` flags it.
#pragma once

#include <cstdint>
#include <string>

#include "ppu_package.h"

struct CatalogVerdict {
    std::uint32_t code = 0;        // 0 when the wizard takes the package; else its result code
    const char* reason = nullptr;  // stable name of the rule broken: "catalog_version" …
    std::string message;           // what is wrong and what to do, for stderr and the JSON
};

CatalogVerdict judge_package(const PpuPackage* package);

// The same for a package that did not open: the reading pass's reason as the verdict, code 0
// (the wizard shows one text for every opening failure).
CatalogVerdict refused_at_opening(PpuOpenResult result);

// A stable snake_case name of an opening result ("bad_signature" …).
const char* open_result_name(PpuOpenResult result);
