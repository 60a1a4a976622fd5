// The table of backends by name. Backends add themselves while their library is loaded
// (static initialisation), possibly before main and possibly from a dlopen inside a
// backend() call, so the table has its own lock and is built on first use.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend_table.h"

namespace pavo::platform {
namespace {

struct Entry {
    std::string name;
    BackendFactory factory;
};

struct Table {
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Never destroyed: a library's registration may outlive the core's static destructors.
Table& table() {
    static Table& all = *new Table;
    return all;
}

}  // namespace

bool register_backend(std::string_view name, BackendFactory factory) {
    if (name.empty() || factory == nullptr) {
        return false;
    }
    Table& all = table();
    std::lock_guard lock(all.mutex);
    for (const Entry& entry : all.entries) {
        if (entry.name == name) {
            return false;
        }
    }
    all.entries.push_back({std::string(name), factory});
    return true;
}

BackendFactory find_backend(std::string_view name) {
    Table& all = table();
    std::lock_guard lock(all.mutex);
    for (const Entry& entry : all.entries) {
        if (entry.name == name) {
            return entry.factory;
        }
    }
    return nullptr;
}

}  // namespace pavo::platform
