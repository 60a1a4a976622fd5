// Whole runs on each access path, with and without a backup: the terminal must receive
// exactly the payload, the backup must hold exactly the old flash as a valid DFU file, and
// nothing may stay open.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dfu/dfu_file.h"

#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

// One whole run: `name` becomes the test's name and its printed form, while `backup_product` is
// both the product the image is made for and the product the backup's suffix must name.
struct RunCase {
    const char* name;
    std::string terminal;  // the scenario's terminal object
    std::string serial;    // as the terminal reports it
    bool backup;
    std::uint16_t backup_product;  // the product the backup's suffix names
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

// Whether the backup is a DFU file a user's tools take: dfu-suffix's check on Linux; under
// Wine, which cannot start that Linux program, the check every image passes before a
// download (suffix layout, vendor, dwCRC) and the product it names.
bool suffix_accepted(const std::string& backup, const Bytes& saved, std::uint16_t product) {
#ifdef _WIN32
    (void)backup;
    // Under Wine the saved file must pass the same image check a download applies (zero means it
    // passed), and the suffix's idProduct must match as well.
    dfu::ImageInfo info;
    return dfu::check_image(saved.data(), static_cast<std::int32_t>(saved.size()), info) == 0 &&
           info.idProduct == product;
#else
    (void)saved;
    (void)product;
    // The checker's own exit status decides: its output is discarded, and only a zero exit counts
    // as accepted.
    const std::string check = std::string(DFU_SUFFIX) + " -c " + backup + " >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
#endif
}

// Each character goes through unsigned char first, so `toupper` stays defined for bytes above 127;
// "abc1" becomes "ABC1".
std::string upper(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

// The fixture supplies the simulated PC, and the parameter supplies one `RunCase` per instance.
class WholeRun : public UpgradeFixture, public ::testing::WithParamInterface<RunCase> {};

// Appended just before each terminal object's closing brace. In the COM and LAN cases it lands
// inside `dfu_mode`, which is why those strings end in two braces.
const std::string kFlash = R"("flash_size": 5000)";

std::vector<RunCase> run_cases() {
    return {
        {"driver_app_mode",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1302",
             "pin_replies": ["90 00"], )" +
             kFlash + "}",
         "ABCD1234EFGH5678", false, 0x1302},
        {"driver_app_mode_with_backup",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1302",
             "pin_replies": ["69 41", "63 C2", "90 00"], )" +
             kFlash + "}",
         "ABCD1234EFGH5678", true, 0x1302},
        {"driver_two_endpoints_without_will_detach",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1302",
             "dfu": {"attributes": "0x07", "num_endpoints": 2}, )" +
             kFlash + "}",
         "ABCD1234EFGH5678", true, 0x1302},
        {"driver_dfu_mode",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "mode": "dfu",
             "dfu": {"product": "DFU PID_1302"}, )" +
             kFlash + "}",
         "ABCD1234EFGH5678", true, 0x1302},
        {"winusb_dfu_mode",
         R"({"road": "winusb", "serial": "WINUSB0000000001", "mode": "dfu",
             "dfu": {"product": "DFU PID_1302", "attributes": "0x0B"}, )" +
             kFlash + "}",
         "WINUSB0000000001", false, 0x1302},
        {"winusb_dfu_mode_with_backup_lower_case_serial",
         R"({"road": "winusb", "serial": "winusb0000000001", "mode": "dfu",
             "dfu": {"product": "DFU pid_13a", "attributes": "0x0B"},
             )" +
             kFlash + "}",
         "winusb0000000001", true, 0x13A0},
        {"winusb_tolerant_terminal_reset_by_the_host",
         R"({"road": "winusb", "serial": "WINUSB0000000002", "mode": "dfu",
             "dfu": {"product": "DFU PID_1302", "attributes": "0x07"}, )" +
             kFlash + "}",
         "WINUSB0000000002", true, 0x1302},
        {"com_port_terminal",
         R"({"road": "com", "serial": "1A2B3C4D5E6F7081", "product_id": "0x1302", "com_port": 3,
             "pin_replies": ["69 41", "63 C2", "90 00"],
             "dfu_mode": {"road": "winusb", "dfu": {"attributes": "0x0B"}, )" +
             kFlash + "}}",
         "1A2B3C4D5E6F7081", true, 0x1302},
        {"lan_terminal_on_the_maker_driver_in_dfu_mode",
         R"({"road": "lan", "serial": "90A1B2C3D4E5F607", "product_id": "0x1312",
             "adapter_instance": "0012", "ip_address": "10.0.0.254",
             "dfu_mode": {"road": "driver", "dfu": {"attributes": "0x07"}, )" +
             kFlash + "}}",
         "90A1B2C3D4E5F607", true, 0x1312},
    };
}

// The old flash is read before the run, because the backup must reproduce it byte for byte
// afterwards.
TEST_P(WholeRun, DeliversThePayloadAndReportsSuccess) {
    const RunCase& c = GetParam();
    activate(c.terminal);
    sim::TerminalInfo before;
    ASSERT_TRUE(sim::terminal_info(c.serial, before));
    const Bytes old_flash = before.flash;

    const Bytes image = make_image(20000, c.backup_product);
    const std::string backup = c.backup ? temp("old.bak").string() : "";
    // The serial is passed upper-cased, so the lower-case WinUSB case checks that the search
    // matches a serial the terminal reports in lower case.
    ASSERT_EQ(start(upper(c.serial), image, backup), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, 0) << "phase " << end.phase << ", percent " << end.percent;
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    EXPECT_EQ(end.percent, 100);

    sim::TerminalInfo after;
    ASSERT_TRUE(sim::terminal_info(c.serial, after));
    // This only runs on failure: it lists the operations the terminal saw, in order, to show where
    // the run stopped.
    if (end.code != 0) {
        std::string seen;
        for (const auto& request : after.requests) {
            seen += request.op + " ";
        }
        ADD_FAILURE() << "requests: " << seen;
    }
    // The image's DFU suffix must not reach the terminal, only the payload in front of it.
    EXPECT_EQ(after.received, payload_of(image)) << "the terminal must get the payload only";

    if (c.backup) {
        const Bytes saved = read_file(backup);
        // A backup is the old flash followed by a 16-byte DFU suffix; with `flash_size` 5000 that
        // is 5016 bytes.
        ASSERT_EQ(saved.size(), old_flash.size() + 16);
        EXPECT_TRUE(std::equal(old_flash.begin(), old_flash.end(), saved.begin()));
        // `uploaded` counts the bytes read back, so after a backup it equals the flash size.
        EXPECT_EQ(end.uploaded, static_cast<std::int32_t>(old_flash.size()));
        // The suffix starts 16 bytes from the end with bcdDevice (2 bytes), so idProduct is the
        // little-endian pair at size-14 and size-13.
        EXPECT_EQ(saved[saved.size() - 14] | (saved[saved.size() - 13] << 8), c.backup_product);
        EXPECT_TRUE(suffix_accepted(backup, saved, c.backup_product))
            << "the backup is no valid DFU file";
    }
}

// Each instance is named after its case's `name`, e.g.
// Roads/WholeRun.DeliversThePayloadAndReportsSuccess/driver_dfu_mode.
INSTANTIATE_TEST_SUITE_P(Roads, WholeRun, ::testing::ValuesIn(run_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pavo::test

namespace pavo::test {
namespace {

// A firmware image with a structured header (generation 1, layout 1): firmware and loader
// as three-part versions at offsets 352 and 348.
Bytes structured_image(std::uint16_t product, std::uint32_t firmware, std::uint32_t loader) {
    // The image keeps the suffix `make_image` appended, but its CRC is now stale because the
    // header words below overwrite payload bytes.
    Bytes image = make_image(4000, product);
    // Stores `value` little-endian: 0x00010100 becomes 00 01 01 00 at `at` onwards.
    auto put32 = [&image](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put32(0, 0x00010100u);
    put32(348, loader);
    put32(352, firmware);
    // The header changed the payload: give the file its suffix again.
    Bytes payload(image.begin(), image.end() - 16);
    Bytes again = make_image(0, product);
    payload.insert(payload.end(), again.begin(), again.end());
    // dwCRC covers every byte except its own four, so those four are left out of the sum and then
    // written little-endian into the last four bytes.
    std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, payload.data(), payload.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        payload[payload.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return payload;
}

class NewVersion : public UpgradeFixture {};

TEST_F(NewVersion, TheTerminalReportsTheVersionItWasGiven) {
    struct Case {
        const char* name;
        std::string terminal;
        const char* serial;
        Bytes image;
        // `firmware` is what the query must report, not always the word written into the image:
        // the structured case writes 0x050102 and expects 0x1050102.
        std::int32_t firmware;
    } cases[] = {
        {"driver terminal, legacy image: the product text's V. version",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product": "VELT 510 vita V.03.19"})",
         "ABCD1234EFGH5678", make_image(4000, 0x1302, 0x0501), 0x0501},
        {"COM-port terminal, structured image: the manufacturer data's version",
         R"({"road": "com", "serial": "1A2B3C4D5E6F7081", "com_port": 3,
             "dfu_mode": {"road": "winusb", "dfu": {"attributes": "0x07"}}})",
         "1A2B3C4D5E6F7081", structured_image(0x1302, 0x050102, 0x010203), 0x1050102},
    };
    for (const Case& c : cases) {
        activate(c.terminal);
        ASSERT_EQ(start(c.serial, c.image), 0u) << c.name;
        EXPECT_EQ(finish().code, 0) << c.name;
        std::int32_t firmware = 0, loader = 0, model = 0;
        std::uint16_t number = 0;
        // Zero-filled and sized by the library's constant, so the query has the whole buffer to
        // write into.
        char data[PAVO_MANUFACTURER_DATA_SIZE] = {};
        // The terminal needs its restart time to show up again in application mode.
        std::uint32_t result = UPG_E_CONNECT;
        // Only UPG_E_CONNECT is retried: up to 200 attempts 5 ms apart, about one second of
        // sleeping in all. Any other result ends the loop at once and must be 0.
        for (int attempt = 0; attempt < 200 && result == UPG_E_CONNECT; ++attempt) {
            result =
                GetwBCDDeviceFWVersion(c.serial, 16, &firmware, &loader, &model, &number, data);
            if (result == UPG_E_CONNECT) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_EQ(result, 0u) << c.name;
        // Compared per case, so a wrong legacy version and a wrong structured version show up
        // under their own names.
        EXPECT_EQ(firmware, c.firmware) << c.name;
    }
}

}  // namespace
}  // namespace pavo::test
