// The library's shared upgrade status record. The worker and the PIN dialogues write its
// four values one at a time, each under the lock; GetUpgradeStatus copies all four under
// the same lock, so the caller always sees one moment.
#pragma once

#include <cstdint>

namespace pavo::library {

struct UpgradeStatus {
    std::int32_t uploadedBytes = 0;
    std::int32_t downloadPercent = 0;
    std::int32_t phase = 0;
    std::int32_t statusCode = 0;
};

// Creates and deletes the lock (library load and unload). Writes and reads between a
// delete and the next create do nothing and read zeros.
void status_create();
void status_delete();

// The worker's start: zeroes all four values, each under the lock.
void status_zero();
void status_set_phase(std::int32_t phase);
void status_set_code(std::int32_t code);
void status_set_percent(std::int32_t percent);
void status_add_uploaded(std::int32_t bytes);

UpgradeStatus status_snapshot();

}  // namespace pavo::library
