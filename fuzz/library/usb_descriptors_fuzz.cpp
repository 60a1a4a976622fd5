// What the library reads from a terminal in DFU mode before it writes anything: the device
// descriptor, the configuration set with its interface and DFU functional descriptor, and
// the string descriptors (serial, product), on the WinUSB road and the maker's driver. The
// terminal is scripted by the input (scripted_terminal.h). Every call must end with a
// defined result and close every handle it opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/handles.h"
#include "pavo/result_codes.h"
#include "scripted_terminal.h"

namespace pp = pavo::platform;

namespace {

std::size_t open_links() {
    return pp::open_handle_count(pp::HandleKind::device) +
           pp::open_handle_count(pp::HandleKind::winusb);
}

bool defined_result(std::uint32_t result) {
    return result == UPG_OK || (result >= UPG_E_HOST && result <= UPG_E_FIRMWARE_FORMAT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pavo::library::library_attach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t links_before = open_links();

    pp::set_backend(std::make_unique<fuzzing::ScriptedTerminal>(data, size));
    std::uint32_t attributes = 0xFFFFFFFFu;
    const std::uint32_t got = GetDFUAttributes(fuzzing::kSerial, 16, &attributes);
    if (!defined_result(got) || (got == UPG_OK && attributes > 0xFF)) {
        std::abort();  // bmAttributes is one byte of the functional descriptor
    }
    if (open_links() != links_before) {
        std::abort();
    }

    pp::set_backend(std::make_unique<fuzzing::ScriptedTerminal>(data, size));
    std::int32_t firmware = 0;
    std::int32_t loader = 0;
    std::int32_t model = 0;
    std::uint16_t terminal = 0;
    std::vector<char> manufacturer(PAVO_MANUFACTURER_DATA_SIZE, 0);
    const std::uint32_t versions = GetwBCDDeviceFWVersion(fuzzing::kSerial, 16, &firmware, &loader,
                                                          &model, &terminal, manufacturer.data());
    if (!defined_result(versions) || open_links() != links_before) {
        std::abort();
    }

    pp::set_backend(std::make_unique<fuzzing::ScriptedTerminal>(data, size));
    std::uint32_t names_size = 0;
    std::uint32_t serials_size = 0;
    if (ListVELTDevices(nullptr, &names_size, nullptr, &serials_size) == UPG_OK &&
        names_size < 1 << 20 && serials_size < 1 << 20) {
        std::vector<char> names(names_size, 0);
        std::vector<char> serials(serials_size, 0);
        (void)ListVELTDevices(names.data(), &names_size, serials.data(), &serials_size);
    }
    if (open_links() != links_before) {
        std::abort();
    }
    return 0;
}
