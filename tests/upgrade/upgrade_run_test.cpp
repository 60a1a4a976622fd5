// Whole runs on each access path, with and without a backup: the terminal must receive
// exactly the payload, the backup must hold exactly the old flash as a valid DFU file, and
// nothing may stay open.
#include <cctype>
#include <cstdlib>

#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

struct RunCase {
    const char* name;
    std::string terminal;  // the scenario's terminal object
    std::string serial;    // as the terminal reports it
    bool backup;
    std::uint16_t backup_product;  // the product the backup's suffix names
};

std::string upper(std::string text) {
    for (char& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

class WholeRun : public UpgradeFixture, public ::testing::WithParamInterface<RunCase> {};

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

TEST_P(WholeRun, DeliversThePayloadAndReportsSuccess) {
    const RunCase& c = GetParam();
    activate(c.terminal);
    sim::TerminalInfo before;
    ASSERT_TRUE(sim::terminal_info(c.serial, before));
    const Bytes old_flash = before.flash;

    const Bytes image = make_image(20000, c.backup_product);
    const std::string backup = c.backup ? temp("old.bak").string() : "";
    ASSERT_EQ(start(upper(c.serial), image, backup), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, 0) << "phase " << end.phase << ", percent " << end.percent;
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    EXPECT_EQ(end.percent, 100);

    sim::TerminalInfo after;
    ASSERT_TRUE(sim::terminal_info(c.serial, after));
    if (end.code != 0) {
        std::string seen;
        for (const auto& request : after.requests) {
            seen += request.op + " ";
        }
        ADD_FAILURE() << "requests: " << seen;
    }
    EXPECT_EQ(after.received, payload_of(image)) << "the terminal must get the payload only";

    if (c.backup) {
        const Bytes saved = read_file(backup);
        ASSERT_EQ(saved.size(), old_flash.size() + 16);
        EXPECT_TRUE(std::equal(old_flash.begin(), old_flash.end(), saved.begin()));
        EXPECT_EQ(end.uploaded, static_cast<std::int32_t>(old_flash.size()));
        EXPECT_EQ(saved[saved.size() - 14] | (saved[saved.size() - 13] << 8), c.backup_product);
        const std::string check = std::string(DFU_SUFFIX) + " -c " + backup + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << "dfu-suffix refuses the backup";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, WholeRun, ::testing::ValuesIn(run_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pavo::test
