// The WinUSB configuration set: only the terminal's own 27-byte DFU-mode layout is read, and
// each descriptor taken from it must be of the type expected at its place.
#include "dfu/dfu_link.h"
#include "pavo/platform/devices.h"
#include "sim_fixture.h"

namespace pp = pavo::platform;
using namespace pavo::dfu;
using pavo::test::serial_of;

namespace {

// Sixteen characters, the length the search compares.
constexpr const char* kSerial = "WINUSB0000000001";
// These are the three 9-byte descriptors of the accepted 27-byte set. Each case below swaps one of
// them or changes the length of the set.
constexpr const char* kConfiguration = "09 02 1B 00 01 01 00 80 32";
constexpr const char* kInterface = "09 04 00 00 00 FE 01 02 00";
constexpr const char* kFunctional = "09 21 0B E8 03 00 04 10 01";

class WinUsbConfiguration : public pavo::test::SimFixture {};

// The cases show two rules. A whole set of the wrong length refuses both reads. A wrong type or
// length byte in one place refuses only the descriptor read from that place.
TEST_F(WinUsbConfiguration, DescriptorsAreTakenOnlyFromTheirPlaceAndType) {
    struct Case {
        const char* name;
        std::string set;
        // Whether get_interface_descriptor is expected to succeed; otherwise it must give
        // PAVO_ERROR_INVALID_DATA.
        bool interface_read;
        bool functional_read;
    } cases[] = {
        {"the DFU-mode layout", std::string(kConfiguration) + " " + kInterface + " " + kFunctional,
         true, true},
        {"third descriptor not functional (0x24)",
         std::string(kConfiguration) + " " + kInterface + " 09 24 0B E8 03 00 04 10 01", true,
         false},
        {"second descriptor not an interface (an endpoint)",
         std::string(kConfiguration) + " 09 05 00 00 00 FE 01 02 00 " + kFunctional, false, true},
        {"26 bytes", std::string(kConfiguration) + " " + kInterface + " 09 21 0B E8 03 00 04 10",
         false, false},
        {"28 bytes", std::string(kConfiguration) + " " + kInterface + " " + kFunctional + " 00",
         false, false},
        // Each descriptor is 9 bytes in the set; the functional one must say so, and neither
        // may claim more than its place holds.
        {"functional descriptor says 7",
         std::string(kConfiguration) + " " + kInterface + " 07 21 0B E8 03 00 04 10 01", true,
         false},
        {"functional descriptor says 10",
         std::string(kConfiguration) + " " + kInterface + " 0A 21 0B E8 03 00 04 10 01", true,
         false},
        {"interface descriptor says 10",
         std::string(kConfiguration) + " 0A 04 00 00 00 FE 01 02 00 " + kFunctional, false, true},
    };
    // Each activate replaces the previous scenario, so every case meets a freshly opened terminal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set goes in as hex text under "dfu" / "configuration" of a WinUSB terminal in DFU
        // mode.
        activate(std::string(R"({"road": "winusb", "serial": ")") + kSerial +
                 R"(", "mode": "dfu", "dfu": {"configuration": ")" + c.set + "\"}}");
        // The last argument allows a WinUSB handle; without it the link would not read the set
        // over WinUSB.
        auto link =
            find_and_open(pp::kMakerInterfaceClass, kDfuModeProduct, serial_of(kSerial), true);
        ASSERT_TRUE(link);
        std::array<std::uint8_t, 9> descriptor{};
        const pp::Error interface_error = link->get_interface_descriptor(descriptor);
        if (c.interface_read) {
            EXPECT_EQ(interface_error, 0u);
            EXPECT_EQ(descriptor[1], 0x04);
            // The interface descriptor of the accepted set declares no endpoints.
            EXPECT_EQ(descriptor[kIfNumEndpoints], 0);
        } else {
            EXPECT_EQ(interface_error, PAVO_ERROR_INVALID_DATA);
        }
        // Clearing the buffer keeps bytes left by the interface read from satisfying the
        // functional checks.
        descriptor.fill(0);
        const pp::Error functional_error = link->get_functional_descriptor(descriptor);
        if (c.functional_read) {
            EXPECT_EQ(functional_error, 0u);
            EXPECT_EQ(descriptor[kFuncAttributes], 0x0B);
            // The transfer size is little-endian, and 1024 is what kFunctional carries.
            EXPECT_EQ(read_le16(&descriptor[kFuncTransferSize]), 1024);
        } else {
            EXPECT_EQ(functional_error, PAVO_ERROR_INVALID_DATA);
        }
    }
}

}  // namespace
