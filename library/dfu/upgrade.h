// Starting a firmware download and the worker thread that carries it out, and the DFU
// attributes of a terminal. Behind the exports PavoDeviceFirmwareUpgrade and
// GetDFUAttributes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "pavo/ppu_member.h"

namespace pavo::dfu {

// The backup file a caller names: the path as the layer takes it (UTF-8), its length in the
// caller's own characters, and - when the caller's text names no file at all - the system
// error to give where the file would be created.
struct BackupPath {
    std::string path;
    std::size_t characters = 0;
    std::uint32_t unusable = 0;
};

// Finds the terminal, checks it can take the image, creates the backup file when a path is
// given and hands everything to a new worker. 0 once the worker has taken over; otherwise a
// UPG_E_* code or a system error, and nothing is left open (a backup file already created
// stays on disk, empty). UPG_E_HOST, before anything is touched, while another download has
// not published its final status.
[[nodiscard]] std::uint32_t start_upgrade(const char* serial, std::uint32_t serial_length,
                                          const PpuMember* image, const BackupPath* backup);

// bmAttributes of the terminal's DFU functional descriptor.
[[nodiscard]] std::uint32_t get_dfu_attributes(const char* serial, std::uint32_t serial_length,
                                               std::uint32_t* attributes);

// The serial as every search wants it: at most 16 characters of the caller's text (never
// read beyond a NUL within them), upper-cased, the rest zero.
std::array<char, 16> normalize_serial(const char* serial);

// For tests and orderly shutdown: waits until no worker thread runs any more (every worker
// has released all it held). False when `timeout` passed first.
bool wait_for_workers(std::chrono::milliseconds timeout);

}  // namespace pavo::dfu
