// The start's rules at their boundaries: the backup path's length and block size, a
// terminal that goes while its removal watch is set up, what searches 1 and 2 take and the
// product they ask for, the maker's vendor, and the hand-over to the worker.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dfu/upgrade.h"
#include "interface/upgrade_status.h"
#include "pavo/sim/control.h"
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

constexpr const char* kSerial = "ABCD1234EFGH5678";

std::string app_terminal(const std::string& extra = "") {
    return std::string(R"({"road": "driver", "serial": ")") + kSerial +
           R"(", "product_id": "0x1302", "flash_size": 3000)" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string dfu_terminal(const std::string& extra = "") {
    return app_terminal(R"("mode": "dfu")" + (extra.empty() ? "" : ", " + extra));
}

bool saw_request(const std::string& op) {
    sim::TerminalInfo info;
    EXPECT_TRUE(sim::terminal_info(kSerial, info));
    return std::any_of(info.requests.begin(), info.requests.end(),
                       [&](const auto& r) { return r.op == op; });
}

class StartRules : public UpgradeFixture {
  protected:
    // A path of exactly `length` characters in the test's directory.
    std::string path_of_length(std::size_t length) const {
        std::string dir = temp("").string();
        return dir + std::string(length - dir.size(), 'b');
    }
};

TEST_F(StartRules, BackupPathOfAtMost260Characters) {
    struct Case {
        std::size_t length;
        const char* attributes;
        std::uint32_t result;
    } cases[] = {
        {259, "0x0F", 0},
        {260, "0x0F", 0},
        {261, "0x0F", UPG_E_HOST},
        // Whether the terminal can upload at all is asked first.
        {261, "0x0D", UPG_E_NO_UPLOAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string path = path_of_length(c.length);
        ASSERT_EQ(path.size(), c.length);
        activate(dfu_terminal(std::string(R"("dfu": {"attributes": ")") + c.attributes + "\"}"));
        EXPECT_EQ(start(kSerial, make_image(2000), path), c.result);
        if (c.result == 0) {
            EXPECT_EQ(finish().code, 0);
            EXPECT_EQ(read_file(path).size(), 3000u + 16u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_FALSE(saw_request("upload"));
        }
        std::filesystem::remove(path);
    }
}

// Upload blocks land in a buffer of 2048 bytes: a terminal with larger blocks gets no
// backup; one with blocks of exactly 2048 bytes gets a complete one.
TEST_F(StartRules, BackupBlocksOfAtMost2048Bytes) {
    struct Case {
        std::uint32_t transfer_size;
        std::uint32_t result;
    } cases[] = {{2048, 0}, {2049, UPG_E_DESCRIPTOR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transfer_size);
        std::filesystem::remove(temp("b.bak"));
        activate(
            dfu_terminal(R"("dfu": {"transfer_size": )" + std::to_string(c.transfer_size) + "}"));
        EXPECT_EQ(start(kSerial, make_image(5000), temp("b.bak").string()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(finish().code, 0);
            EXPECT_EQ(read_file(temp("b.bak")).size(), 3000u + 16u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(temp("b.bak")));
            // Without a backup the same terminal is served.
            EXPECT_EQ(start(kSerial, make_image(5000)), 0u);
            EXPECT_EQ(finish().code, 0);
        }
    }
}

// The terminal leaves the bus while the start sets up its removal watch: the start refuses
// with UPG_E_REMOVED, the worker never runs, and the backup file it had created stays,
// empty.
TEST_F(StartRules, TerminalGoneWhileTheWatchIsSetUp) {
    for (bool in_dfu_mode : {true, false}) {
        SCOPED_TRACE(in_dfu_mode ? "DFU mode" : "application mode");
        activate(in_dfu_mode ? dfu_terminal() : app_terminal());
        std::filesystem::remove(temp("b.bak"));
        bool pulled = false;
        // The watcher's start-up wait: the watch is registered with the driver by then.
        sim::set_wait_hook([&](const sim::WaitRecord& wait) {
            if (wait.ms == 5000 && !pulled) {
                pulled = true;
                sim::set_terminal_present(kSerial, false);
            }
        });
        library::status_set_code(HOST_DEVICE_BUSY);
        EXPECT_EQ(start(kSerial, make_image(2000), temp("b.bak").string()), UPG_E_REMOVED);
        EXPECT_TRUE(pulled);
        EXPECT_TRUE(dfu::wait_for_workers(std::chrono::seconds(30)));
        EXPECT_EQ(status_now().code, HOST_DEVICE_BUSY) << "no worker touched the status";
        ASSERT_TRUE(std::filesystem::exists(temp("b.bak")));
        EXPECT_EQ(std::filesystem::file_size(temp("b.bak")), 0u);
        EXPECT_FALSE(saw_request("detach"));
        EXPECT_FALSE(saw_request("upload"));
        sim::set_wait_hook({});
    }
}

// Search 2 finds the terminal in application mode on the maker's driver. Without a product
// string index it is not taken: only its DFU functional descriptor is read (its failure
// ends the start), and the card-terminal search follows. One whose product string cannot
// be read is released and not taken either; the start goes on to the card-terminal search,
// which finds the same serial on a COM port when it is there.
TEST_F(StartRules, ApplicationModeTerminalWithoutProductStringIsNotTaken) {
    const std::string com_twin = std::string(R"({"road": "com", "serial": ")") + kSerial +
                                 R"(", "product_id": "0x1302", "com_port": 3,
                                     "dfu_mode": {"road": "winusb", "dfu": {"attributes": "0x0B"}}})";
    struct Case {
        const char* name;
        std::string extra;
        bool com;  // the same serial also answers on a COM port
        std::uint32_t result;
    } cases[] = {
        {"no product string index", R"("product_index": false)", false, UPG_E_NO_DEVICE},
        {"no product string index, on a COM port too", R"("product_index": false)", true, 0},
        {"no product string index, descriptor unreadable",
         R"("product_index": false, "faults": [{"op": "functional_descriptor", "times": 0}])",
         false, UPG_E_DESCRIPTOR},
        {"no product string index, descriptor unreadable, on a COM port too",
         R"("product_index": false, "faults": [{"op": "functional_descriptor", "times": 0}])", true,
         UPG_E_DESCRIPTOR},
        {"no product string index, descriptor empty",
         R"("product_index": false,
            "faults": [{"op": "functional_descriptor", "action": "empty", "times": 0}])",
         false, UPG_E_DESCRIPTOR},
        // The product string (the second string read) fails: the descriptor is not read.
        {"product string unreadable",
         R"("faults": [{"op": "string_descriptor", "after": 1, "times": 0},
                       {"op": "functional_descriptor", "times": 0}])",
         false, UPG_E_NO_DEVICE},
        {"product string unreadable, on a COM port too",
         R"("faults": [{"op": "string_descriptor", "after": 1, "times": 0},
                       {"op": "functional_descriptor", "times": 0}])",
         true, 0},
        {"product string empty, on a COM port too",
         R"("faults": [{"op": "string_descriptor", "after": 1, "action": "empty", "times": 0}])",
         true, 0},
    };
    const Bytes image = make_image(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(app_terminal(c.extra) + (c.com ? ", " + com_twin : ""));
        EXPECT_EQ(start(kSerial, image), c.result);
        // Terminal 0 is the one on the maker's driver (terminal_info finds it by the serial).
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_FALSE(info.open) << "the terminal is released";
        if (c.result == 0) {
            Status end = finish();
            EXPECT_EQ(end.code, 0);
            EXPECT_EQ(end.phase, PHASE_FINISHED);
            // The COM-port terminal got the image, the one on the maker's driver nothing.
            Bytes received(image.size());
            received.resize(pavo_sim_terminal_received(1, received.data(), received.size()));
            EXPECT_EQ(received, payload_of(image));
            EXPECT_EQ(pavo_sim_terminal_received(0, nullptr, 0), 0u);
        }
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_EQ(info.request_counts["detach"], 0u);
        EXPECT_EQ(info.request_counts["dnload"], 0u);
        EXPECT_FALSE(info.open);
    }
}

// Search 1 takes a terminal in DFU mode only when its product string can be read (it names
// the product for the backup); otherwise the start goes on to the other searches.
TEST_F(StartRules, DfuModeTerminalWithoutProductStringIsNotTaken) {
    struct Case {
        const char* name;
        std::string extra;
    } cases[] = {
        {"no product string index", R"("product_index": false)"},
        {"product string unreadable",
         R"("faults": [{"op": "string_descriptor", "after": 1, "times": 0}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal(c.extra));
        EXPECT_EQ(start(kSerial, make_image(2000)), UPG_E_NO_DEVICE);
        EXPECT_FALSE(saw_request("dnload"));
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_FALSE(info.open) << "the terminal is released";
    }
}

// Searches 2 and 3 ask for the image's product (low four bits ignored); search 1 asks for
// the DFU-mode product whatever the image is for.
TEST_F(StartRules, SearchesAskForTheImagesProduct) {
    struct Case {
        const char* name;
        std::string terminal;
        std::uint16_t image_product;
        std::uint32_t result;
    } cases[] = {
        {"maker's driver, same product but the low bits", app_terminal(), 0x130A, 0},
        {"maker's driver, another product",
         R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1312"})", 0x1302,
         UPG_E_NO_DEVICE},
        {"COM port, same product but the low bits",
         R"({"road": "com", "serial": "ABCD1234EFGH5678", "product_id": "0x1302", "com_port": 3,
             "dfu_mode": {"road": "winusb", "dfu": {"attributes": "0x0B"}}})",
         0x130F, 0},
        {"COM port, another product",
         R"({"road": "com", "serial": "ABCD1234EFGH5678", "product_id": "0x1312", "com_port": 3})",
         0x1302, UPG_E_NO_DEVICE},
        {"DFU mode: any image", dfu_terminal(), 0x7777, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(c.terminal);
        EXPECT_EQ(start(kSerial, make_image(2000, c.image_product)), c.result);
        if (c.result == 0) {
            EXPECT_EQ(finish().code, 0);
        }
    }
}

// Only devices whose hardware ID names the maker's vendor (vid_2f3a) are searched: another
// vendor's device with the same product and serial is never opened, on any road; listed
// before the maker's terminal, it does not hide it.
TEST_F(StartRules, OnlyTheMakersDevicesAreTaken) {
    struct Road {
        const char* name;
        std::string members;
    } roads[] = {
        {"maker's driver, application mode", R"("road": "driver", "product_id": "0x1302")"},
        {"maker's driver, DFU mode", R"("road": "driver", "mode": "dfu")"},
        {"WinUSB, DFU mode", R"("road": "winusb", "mode": "dfu", "dfu": {"attributes": "0x0B"})"},
    };
    struct Case {
        const char* name;
        std::vector<const char*> vendors;  // in the order the PC lists them
        std::uint32_t result;
        int receiver;  // the terminal that gets the image, -1 for none
    } cases[] = {
        {"the maker's", {"0x2F3A"}, 0, 0},
        {"another vendor's", {"0x1234"}, UPG_E_NO_DEVICE, -1},
        {"one digit off", {"0x2F3B"}, UPG_E_NO_DEVICE, -1},
        {"bytes swapped", {"0x3A2F"}, UPG_E_NO_DEVICE, -1},
        {"another vendor's first", {"0x1234", "0x2F3A"}, 0, 1},
    };
    const Bytes image = make_image(2000);
    for (const Road& road : roads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            std::string terminals;
            for (const char* vendor : c.vendors) {
                terminals += (terminals.empty() ? "" : ", ") + std::string(R"({"serial": ")") +
                             kSerial + R"(", "vendor_id": ")" + vendor +
                             R"(", "flash_size": 3000, )" + road.members + "}";
            }
            activate(terminals);
            std::uint32_t attributes = 0;
            EXPECT_EQ(GetDFUAttributes(kSerial, 16, &attributes),
                      c.result == 0 ? UPG_OK : UPG_E_CONNECT);
            EXPECT_EQ(start(kSerial, image), c.result);
            if (c.result == 0) {
                Status end = finish();
                EXPECT_EQ(end.code, 0);
                EXPECT_EQ(end.phase, PHASE_FINISHED);
            }
            for (std::size_t i = 0; i < c.vendors.size(); ++i) {
                const bool foreign = std::string(c.vendors[i]) != "0x2F3A";
                Bytes received(image.size());
                received.resize(pavo_sim_terminal_received(i, received.data(), received.size()));
                EXPECT_EQ(received, static_cast<int>(i) == c.receiver ? payload_of(image) : Bytes{})
                    << "terminal " << i;
                if (foreign && i == 0) {
                    // terminal_info finds the first terminal of the serial.
                    sim::TerminalInfo info;
                    ASSERT_TRUE(sim::terminal_info(kSerial, info));
                    EXPECT_EQ(info.request_counts["open"], 0u) << "never opened";
                }
            }
        }
    }
}

// The maker's vendor is looked for in the first hardware ID, in any letter case; a later one
// does not count, so a device that names another vendor first is not the maker's.
TEST_F(StartRules, TheMakersVendorCountsInTheFirstHardwareIdOnly) {
    struct Case {
        const char* name;
        const char* ids;  // the JSON array of the device's hardware IDs
        std::uint32_t result;
    } cases[] = {
        {"the maker's first", R"(["USB\\VID_2F3A&PID_1302&REV_0203", "USB\\VID_1234&PID_1302"])",
         0},
        {"in lower case", R"(["usb\\vid_2f3a&pid_1302&rev_0203"])", 0},
        {"anywhere in the first", R"(["USB\\CLASS_0B&VID_2F3A&PID_1302"])", 0},
        {"another vendor's first",
         R"(["USB\\VID_1234&PID_1302&REV_0203", "USB\\VID_2F3A&PID_1302"])", UPG_E_NO_DEVICE},
        {"no vendor at all", R"(["USB\\PID_1302", "USB\\VID_2F3A&PID_1302"])", UPG_E_NO_DEVICE},
    };
    const Bytes image = make_image(2000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(app_terminal(std::string(R"("hardware_ids": )") + c.ids));
        std::uint32_t attributes = 0;
        EXPECT_EQ(GetDFUAttributes(kSerial, 16, &attributes),
                  c.result == 0 ? UPG_OK : UPG_E_CONNECT);
        EXPECT_EQ(start(kSerial, image), c.result);
        sim::TerminalInfo info;
        if (c.result == 0) {
            EXPECT_EQ(finish().code, 0);
            ASSERT_TRUE(sim::terminal_info(kSerial, info));
            EXPECT_EQ(info.received, payload_of(image));
        } else {
            ASSERT_TRUE(sim::terminal_info(kSerial, info));
            EXPECT_EQ(info.request_counts["open"], 0u) << "never opened";
        }
    }
}

// The start returns only once the worker has taken the job over and zeroed the status, so
// the caller's first look never shows the last run's final values. The worker is held at
// its first wait until the caller has looked. Many runs, as an early return would show only
// when the caller looks before the new thread is scheduled.
TEST_F(StartRules, StatusIsZeroWhenTheStartReturns) {
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        activate(app_terminal());
        std::promise<void> looked;
        std::shared_future<void> caller_looked = looked.get_future().share();
        const std::thread::id caller = std::this_thread::get_id();
        sim::set_wait_hook([caller, caller_looked](const sim::WaitRecord&) {
            if (std::this_thread::get_id() != caller) {
                caller_looked.wait();
            }
        });
        library::status_set_phase(PHASE_FINISHED);
        library::status_set_code(DFU_STATUS_ERR_VERIFY);
        library::status_set_percent(100);
        library::status_add_uploaded(5000);
        ASSERT_EQ(start(kSerial, make_image(2000)), 0u);
        Status now = status_now();
        looked.set_value();
        EXPECT_EQ(now.uploaded, 0);
        EXPECT_EQ(now.percent, 0);
        EXPECT_EQ(now.code, 0);
        EXPECT_TRUE(now.phase == PHASE_PREPARING || now.phase == PHASE_PIN_ENTRY) << now.phase;
        Status end = finish();
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
    }
}

}  // namespace
}  // namespace pavo::test
