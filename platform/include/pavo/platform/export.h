// What the platform library offers to the library, the wizard and backend plug-ins. The
// library is built with hidden visibility, so everything else in it – the core's own
// helpers, the Linux backend – stays inside. docs/architecture.md lists the exports.
#pragma once

#if defined(_WIN32)
#define PAVO_PLATFORM_API
#else
#define PAVO_PLATFORM_API __attribute__((visibility("default")))
#endif
