// The maker's driver signals a registered event when its terminal leaves the bus. A
// RemovalWatch registers that event and runs a watcher thread that closes the terminal's
// device handle once the event is signalled – by the driver (terminal removed) or by the
// library itself (signal(), when it is done with the terminal). From the moment the watch
// has started, the watcher owns the device handle.
#pragma once

#include <memory>
#include <thread>

#include "dfu/dfu_link.h"
#include "pavo/platform/handles.h"

namespace pavo::dfu {

class RemovalWatch {
  public:
    // Starts a watch on `link`'s device. Null when it cannot be set up, and for a WinUSB link
    // (only the maker's driver offers one): the link then keeps its device handle and
    // releases it itself.
    [[nodiscard]] static std::unique_ptr<RemovalWatch> start(DfuLink& link);

    RemovalWatch(const RemovalWatch&) = delete;
    RemovalWatch& operator=(const RemovalWatch&) = delete;
    // Signals the event unless it is signalled already (the watcher then closes the device),
    // waits for the watcher to end and closes the event.
    ~RemovalWatch();

    // The notification event (for waits on removal).
    platform::Handle event() const { return event_.get(); }
    bool signalled() const;
    // The library's own signal: ends the watch and so closes the device handle.
    void signal();

  private:
    RemovalWatch(platform::UniqueHandle event, std::thread watcher);
    platform::UniqueHandle event_;
    std::thread watcher_;
};

}  // namespace pavo::dfu
