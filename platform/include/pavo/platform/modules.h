// Keeping a loaded module (a shared library) in memory while a thread of its own still runs
// its code, as the PC does with a counted module reference and FreeLibraryAndExitThread.
#pragma once

#include <utility>

#include "pavo/platform/export.h"

namespace pavo::platform {

// A counted reference to the already loaded module that contains `address`; null when
// there is none to be had (for example for code linked into the program itself).
PAVO_PLATFORM_API void* pin_module(const void* address);

// Drops a reference at once. Never from the module's own code when it may be the last one.
PAVO_PLATFORM_API void release_module(void* module);

// Drops the reference once the calling thread has ended, after it has left every module's
// code: a module's own thread keeps the module loaded this way until it is gone, even when
// every other reference is dropped meanwhile. One reference per thread; null does nothing.
// The layer itself stays loaded from the first call on, because the drop runs in its code.
PAVO_PLATFORM_API void release_module_at_thread_exit(void* module);

// Owns one module reference; dropped at the end of its scope unless handed to the thread.
class ModulePin {
  public:
    ModulePin() = default;
    explicit ModulePin(void* module) : module_(module) {}
    ModulePin(const ModulePin&) = delete;
    ModulePin& operator=(const ModulePin&) = delete;
    ModulePin(ModulePin&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    ModulePin& operator=(ModulePin&& other) noexcept {
        if (this != &other) {
            reset();
            module_ = std::exchange(other.module_, nullptr);
        }
        return *this;
    }
    ~ModulePin() { reset(); }

    explicit operator bool() const { return module_ != nullptr; }
    // The calling thread keeps the module loaded until it has ended.
    void release_at_thread_exit() {
        release_module_at_thread_exit(std::exchange(module_, nullptr));
    }

  private:
    void reset() {
        if (module_ != nullptr) {
            release_module(std::exchange(module_, nullptr));
        }
    }
    void* module_ = nullptr;
};

}  // namespace pavo::platform
