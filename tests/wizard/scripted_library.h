// The library's six exports as a test scripts them. A test program that links this file
// stands in for PavoDFUUpgrade: the dialog's calls reach these functions instead of the
// library's, so that a test can make a terminal answer what no simulated terminal does
// at the moment the test chooses (no versions at all, an odd model code, a loader word
// that is not BCD) and drive a run tick by tick on its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace scripted {

// Builds the three-part version value the library reports (bit 24 set).
constexpr std::int32_t three_part(int major, int minor, int patch) {
    return 0x01000000 | (major << 16) | (minor << 8) | patch;
}

struct Listed {
    std::string product;
    std::string serial;
};

// One answer of GetwBCDDeviceFWVersion.
struct VersionAnswer {
    std::uint32_t result = 0;
    std::int32_t firmware = 0;
    std::int32_t loader = 0;
    std::int32_t model = 0;
    std::uint16_t terminal_number = 0xFFFF;
    std::string manufacturer_data;
};

struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

struct Library {
    std::vector<Listed> listed;
    // The next version queries' answers, one per call; `answer` once they are used up.
    std::deque<VersionAnswer> next_answers;
    VersionAnswer answer;
    int version_queries = 0;
    std::uint32_t attributes = 0;  // bit 1: upload supported
    std::uint32_t start_result = 0;
    std::vector<std::string> started;  // the member name of each download started
    Status status;
};

// The state every export reads; reset() puts it back to a PC without terminals.
Library& library();
void reset();

}  // namespace scripted
