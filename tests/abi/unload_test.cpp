// The caller unloads the library while a download runs: the worker must finish its run on
// code that is still there, and the library must unload for good once the worker has
// ended, leaving nothing open. Exit status 0 when every check holds.
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu_file.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/sim.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Whether the dynamic loader still has the library mapped. Looks, never takes a reference.
bool library_mapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "PavoDFUUpgrade")) {
                *static_cast<bool*>(data) = true;
            }
            return 0;
        },
        &found);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unload_test path/to/libPavoDFUUpgrade.so\n");
        return 2;
    }
    const char* serial = "ABCD1234EFGH5678";
    std::string error;
    if (!pavo::sim::activate_scenario_text(
            R"({"format": 1, "time_scale": 0.001, "terminals": [
                {"road": "driver", "serial": "ABCD1234EFGH5678", "mode": "dfu"}]})",
            &error)) {
        std::fprintf(stderr, "scenario: %s\n", error.c_str());
        return 1;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    using UpgradeFn = uint32_t (*)(const char*, uint32_t, const PpuMember*, const char*);
    auto upgrade = reinterpret_cast<UpgradeFn>(dlsym(library, "PavoDeviceFirmwareUpgrade"));
    if (upgrade == nullptr) {
        std::fprintf(stderr, "no PavoDeviceFirmwareUpgrade\n");
        return 1;
    }

    // The worker holds at its first wait until the caller has unloaded the library.
    std::mutex mutex;
    std::condition_variable changed;
    bool worker_waits = false;
    bool unloaded = false;
    // (The start's own waits run on this thread, the removal watcher's wait has no end.)
    const std::thread::id caller = std::this_thread::get_id();
    pavo::sim::set_wait_hook([&](const pavo::sim::WaitRecord& wait) {
        if (std::this_thread::get_id() == caller || wait.ms == pavo::platform::kInfinite) {
            return;
        }
        std::unique_lock lock(mutex);
        worker_waits = true;
        changed.notify_all();
        changed.wait(lock, [&] { return unloaded; });
    });

    std::vector<std::uint8_t> image = pavo_test::independent_dfu_file(5000);
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = image.data();
    member.size = static_cast<std::uint32_t>(image.size());
    if (upgrade(serial, 16, &member, nullptr) != 0) {
        // No worker will ever reach its wait: stop here instead of waiting for it.
        pavo::sim::set_wait_hook({});
        expect(false, "the download starts");
        return 1;
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return worker_waits; });
    }
    dlclose(library);
    expect(library_mapped(), "the library stays loaded while its worker runs");
    {
        std::lock_guard lock(mutex);
        unloaded = true;
    }
    changed.notify_all();

    // A guard against a run that never ends, not a measure of speed.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (library_mapped() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pavo::sim::set_wait_hook({});
    expect(!library_mapped(), "the library unloads once its worker has ended");

    pavo::sim::TerminalInfo info;
    expect(pavo::sim::terminal_info(serial, info), "the terminal is known");
    expect(info.received == std::vector<std::uint8_t>(image.begin(), image.end() - 16),
           "the terminal received the whole payload");
    expect(!info.in_dfu, "the terminal restarted with its new firmware");
    expect(pavo::platform::open_handle_count() == 0, "nothing is left open");
    if (failures == 0) {
        std::printf("the run outlived the caller's unload, and the library unloaded after it\n");
    }
    return failures == 0 ? 0 : 1;
}
