// What the start hands to the worker: the opened terminal, the backup file and the figures
// of the run. Every resource in it has one owner – the job – until the worker takes the
// whole job over.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dfu/dfu_link.h"
#include "dfu/removal_watch.h"
#include "pavo/platform/handles.h"

namespace pavo::dfu {

// The worker's receive buffer for upload blocks: a backup needs a wTransferSize no larger.
inline constexpr std::uint32_t kMaxUploadBlock = 2048;
// The longest backup path a run takes, in characters.
inline constexpr std::size_t kMaxBackupPath = 260;

enum class AccessPath : std::uint32_t { usb = 0, card_terminal = 2 };

struct UpgradeJob {
    AccessPath path = AccessPath::usb;
    std::unique_ptr<DfuLink> link;        // USB path
    std::unique_ptr<RemovalWatch> watch;  // a VendorDriverLink's removal watch, if any
    std::uint16_t ct_terminal = 0;        // card-terminal path
    platform::UniqueHandle backup;        // the backup file, when one was asked for
    // To bring the backup to the disk: its path as UTF-8, up to four bytes a character.
    std::array<char, kMaxBackupPath * 4 + 1> backup_path{};
    const std::uint8_t* image = nullptr;  // the caller's DFU file; only the payload is sent
    std::uint32_t payload_length = 0;
    std::uint32_t transfer_size = 0;
    bool manifestation_tolerant = false;
    bool will_detach = false;
    std::uint16_t detach_timeout = 0;
    std::uint16_t id_product = 0;
    std::uint16_t application_product = 0;  // "PID_" of a terminal found in DFU mode
    std::uint16_t bcd_device = 0;           // 0 for a terminal found in DFU mode
    std::array<char, 16> serial{};
};

// The worker: runs the whole DFU conversation and reports through the status record. The
// record has been zeroed by the hand-over before this runs.
void run_worker(UpgradeJob job);

}  // namespace pavo::dfu
