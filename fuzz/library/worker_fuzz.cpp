// A whole download against a terminal whose every reply comes from the input
// (scripted_terminal.h): the start's searches and checks, the worker's blocks, status polls,
// manifestation and the read-back. Whatever the terminal says, the run must end (waits cost
// no real time, so a run that does not end is a hang the fuzzer reports), end with a defined
// status, leave no worker running and close every handle it opened.
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/handles.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "scripted_terminal.h"

namespace pp = pavo::platform;

namespace {

// A small DFU file for the terminal: 200 bytes of payload and a suffix with its CRC.
std::vector<std::uint8_t> make_image() {
    std::vector<std::uint8_t> image(200);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::uint8_t suffix[12] = {0x00, 0x01, 0x11, 0x00, 0x3A, 0x2F,
                                     0x00, 0x01, 'U',  'F',  'D',  16};
    image.insert(image.end(), suffix, suffix + sizeof suffix);
    // The DFU CRC is zlib's without the final inversion.
    const auto stored = static_cast<std::uint32_t>(~crc32_z(0, image.data(), image.size()));
    for (int shift = 0; shift < 32; shift += 8) {
        image.push_back(static_cast<std::uint8_t>(stored >> shift));
    }
    return image;
}

std::size_t open_handles() {
    return pp::open_handle_count(pp::HandleKind::device) +
           pp::open_handle_count(pp::HandleKind::winusb) +
           pp::open_handle_count(pp::HandleKind::file) +
           pp::open_handle_count(pp::HandleKind::notification);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pavo::library::library_attach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> image = make_image();
    const std::size_t handles_before = open_handles();
    pp::set_backend(std::make_unique<fuzzing::ScriptedTerminal>(data, size));

    PpuMember member{};
    std::strcpy(member.name, "firmware.dfu");
    member.kind = PPU_KIND_FILE;
    member.data = image.data();
    member.size = static_cast<std::uint32_t>(image.size());
    const std::uint32_t started = PavoDeviceFirmwareUpgrade(fuzzing::kSerial, 16, &member, nullptr);
    if (started != UPG_OK && std::getenv("PAVO_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "start: %08x\n", started);
    }
    if (started != UPG_OK && (started < UPG_E_HOST || started > UPG_E_FIRMWARE_FORMAT)) {
        std::abort();
    }
    if (started == UPG_OK) {
        std::int32_t uploaded = 0;
        std::int32_t percent = 0;
        std::int32_t phase = 0;
        std::int32_t code = 0;
        do {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            GetUpgradeStatus(&uploaded, &percent, &phase, &code);
        } while (!PAVO_STATUS_IS_FINAL(phase, code));
        if (std::getenv("PAVO_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "run: phase %d, status %d, %d bytes uploaded\n", phase, code,
                         uploaded);
        }
        if (phase < PHASE_PREPARING || phase > PHASE_PIN_ENTRY || code < 0 || code > PIN_TIMEOUT ||
            percent < 0 || percent > 100 || uploaded < 0) {
            std::abort();
        }
    }
    // The worker publishes its status before it lets go of the terminal.
    if (!pavo::dfu::wait_for_workers(std::chrono::seconds(5)) || open_handles() != handles_before) {
        std::abort();
    }
    return 0;
}
