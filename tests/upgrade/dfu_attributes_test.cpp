// GetDFUAttributes: the three sources in their order, the value each gives, and a failed
// descriptor read.
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

// The terminals are listed with this upper-case serial. One case asks with the lower-case form and
// still expects a match.
constexpr const char* kSerial = "ABCD1234EFGH5678";

// Builds one DFU-mode terminal on the given road. `extra` is added as further members before the
// closing brace. For example, dfu_mode("driver", "0x0B") gives {"road": "driver", "serial":
// "ABCD1234EFGH5678", "mode": "dfu", "dfu": {"attributes": "0x0B"}}.
std::string dfu_mode(const char* road, const char* attributes, const std::string& extra = "") {
    return std::string(R"({"road": ")") + road + R"(", "serial": ")" + kSerial +
           R"(", "mode": "dfu", "dfu": {"attributes": ")" + attributes + "\"}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Has no "mode" member, so the terminal stays in application mode, and its road is always the
// maker's driver.
std::string app_mode(const char* attributes, const std::string& extra = "") {
    return std::string(R"({"road": "driver", "serial": ")") + kSerial +
           R"(", "dfu": {"attributes": ")" + attributes + "\"}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// A COM-port terminal whose READ DESCRIPTOR 04 carries a DFU 1.1 functional descriptor with
// bmAttributes `attributes`.
std::string com_terminal(const char* attributes) {
    // `attributes` is spliced in as two bare hex digits with no "0x". com_terminal("0E") is
    // therefore expected to report 0x0E.
    return std::string(R"({"road": "com", "serial": ")") + kSerial +
           R"(", "com_port": 4, "descriptor_run": "09 02 1B 00 01 01 00 80 32 )"
           R"(09 04 00 00 00 FE 01 02 00 09 21 )" +
           attributes + R"( E8 03 00 04 10 01"})";
}

class DfuAttributes : public UpgradeFixture {};

TEST_F(DfuAttributes, EachSourceGivesItsTerminalsAttributes) {
    struct Case {
        const char* name;
        std::string terminals;
        // The serial handed to GetDFUAttributes, which may differ in letter case from the
        // terminals' own.
        const char* serial;
        // The expected return code. When it is nonzero, the out value must keep its sentinel.
        std::uint32_t result;
        std::uint32_t attributes;  // when the result is 0
    } cases[] = {
        {"1: DFU mode, maker's driver", dfu_mode("driver", "0x0B"), kSerial, 0, 0x0B},
        {"1: DFU mode, WinUSB", dfu_mode("winusb", "0x05"), kSerial, 0, 0x05},
        {"1: the serial is upper-cased", dfu_mode("winusb", "0x05"), "abcd1234efgh5678", 0, 0x05},
        {"2: application mode, maker's driver", app_mode("0x0D"), kSerial, 0, 0x0D},
        {"3: card terminal", com_terminal("0E"), kSerial, 0, 0x0E},
        // A terminal on two roads at once answers from the earlier source.
        {"1 before 3", dfu_mode("driver", "0x0B") + "," + com_terminal("0E"), kSerial, 0, 0x0B},
        {"2 before 3", app_mode("0x0D") + "," + com_terminal("0E"), kSerial, 0, 0x0D},
        {"1 before 2", app_mode("0x0D") + "," + dfu_mode("driver", "0x0B"), kSerial, 0, 0x0B},
        {"none", "", kSerial, UPG_E_CONNECT, 0},
        // An application-mode WinUSB terminal is in no source.
        {"application mode on WinUSB",
         std::string(R"({"road": "winusb", "serial": ")") + kSerial + R"("})", kSerial,
         UPG_E_CONNECT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case activates its own set of terminals. In the cases listing two, both carry the
        // same serial, so the order checks decide which source answers.
        activate(c.terminals);
        // A sentinel that no case expects as attributes, so a write on a failed query shows up as
        // a mismatch.
        std::uint32_t attributes = 0xA5A5A5A5;
        EXPECT_EQ(GetDFUAttributes(c.serial, 16, &attributes), c.result);
        EXPECT_EQ(attributes, c.result == 0 ? c.attributes : 0xA5A5A5A5);
        sim::TerminalInfo info;
        // In "none" there is no terminal, terminal_info finds nothing, and the release check is
        // skipped.
        if (sim::terminal_info(kSerial, info)) {
            EXPECT_FALSE(info.open) << "the terminal is released";
        }
    }
}

// A descriptor that cannot be read in source 1 or 2 ends the query; the later sources are
// not asked, though the terminal is there too.
TEST_F(DfuAttributes, FailedDescriptorReadEndsTheQuery) {
    struct Case {
        const char* name;
        std::string terminal;
    } cases[] = {
        {"1: maker's driver fails",
         dfu_mode("driver", "0x0B", R"("faults": [{"op": "functional_descriptor", "times": 0}])")},
        {"1: maker's driver answers nothing",
         dfu_mode("driver", "0x0B",
                  R"("faults": [{"op": "functional_descriptor", "action": "empty", "times": 0}])")},
        {"1: WinUSB configuration unreadable",
         dfu_mode("winusb", "0x0B", R"("faults": [{"op": "config_descriptor", "times": 0}])")},
        {"1: WinUSB configuration of 36 bytes",
         std::string(R"({"road": "winusb", "serial": ")") + kSerial +
             R"(", "mode": "dfu", "dfu": {"extra_config": "07 05 81 02 40 00 0A 00 00"}})"},
        {"2: application mode fails",
         app_mode("0x0D", R"("faults": [{"op": "functional_descriptor", "times": 0}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The faulty terminal is paired with a card terminal of the same serial that would answer
        // 0x0E. A UPG_E_DESCRIPTOR result therefore shows that source 3 was never reached.
        activate(c.terminal + "," + com_terminal("0E"));
        std::uint32_t attributes = 0xA5A5A5A5;
        EXPECT_EQ(GetDFUAttributes(kSerial, 16, &attributes), UPG_E_DESCRIPTOR);
        EXPECT_EQ(attributes, 0xA5A5A5A5u);
        sim::TerminalInfo info;
        // ASSERT here, unlike the loop above, because every case lists a terminal of this serial.
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_FALSE(info.open) << "the terminal is released";
    }
}

}  // namespace
}  // namespace pavo::test
