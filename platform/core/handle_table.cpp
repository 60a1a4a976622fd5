// The table of open handles. Handle values are small, never reused while the process runs
// (a stale handle fails instead of reaching a new object), and counted per kind.
#include <array>
#include <mutex>
#include <unordered_map>

#include "pavo/platform/backend.h"
#include "pavo/platform/handles.h"

namespace pavo::platform {
namespace {

constexpr std::size_t kKinds = static_cast<std::size_t>(HandleKind::kind_count);

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<Handle, ObjectRef> objects;
    std::array<std::size_t, kKinds> open{};
    Handle next = 0x100;  // leaves room below for values that look like pseudo-handles
};

HandleTable& table() {
    // Never destroyed: detached threads may close handles while the process exits.
    static HandleTable& instance = *new HandleTable;
    return instance;
}

thread_local Error t_last_error = PAVO_ERROR_SUCCESS;

}  // namespace

Error last_error() {
    return t_last_error;
}
void set_last_error(Error error) {
    t_last_error = error;
}

Handle insert_handle(ObjectRef object) {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    Handle handle = t.next;
    t.next += 4;  // like the PC's handle values: multiples of four
    t.open[static_cast<std::size_t>(object->kind())]++;
    t.objects.emplace(handle, std::move(object));
    return handle;
}

ObjectRef lookup_handle(Handle handle) {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(handle);
    return it == t.objects.end() ? nullptr : it->second;
}

ObjectRef lookup_handle(Handle handle, HandleKind kind) {
    ObjectRef object = lookup_handle(handle);
    return object && object->kind() == kind ? object : nullptr;
}

Error close_handle(Handle handle) {
    ObjectRef released;  // destroyed outside the lock: a destructor may take other locks
    {
        HandleTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(handle);
        if (it == t.objects.end()) {
            set_last_error(PAVO_ERROR_INVALID_HANDLE);
            return PAVO_ERROR_INVALID_HANDLE;
        }
        released = std::move(it->second);
        t.objects.erase(it);
        t.open[static_cast<std::size_t>(released->kind())]--;
    }
    return PAVO_ERROR_SUCCESS;
}

std::size_t open_handle_count(HandleKind kind) {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.open[static_cast<std::size_t>(kind)];
}

std::size_t open_handle_count() {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    std::size_t sum = 0;
    for (std::size_t n : t.open) {
        sum += n;
    }
    return sum;
}

}  // namespace pavo::platform
