// Device notices: forwarded to the library only for the terminal while a download runs,
// a list refresh otherwise.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

std::vector<std::uint32_t> g_forwarded;

std::uint32_t record_forward(std::uint32_t event, const void*) {
    g_forwarded.push_back(event);
    return 0;
}

PavoDeviceInterfaceNotice make_notice(const std::string& path, std::uint32_t type = 5) {
    PavoDeviceInterfaceNotice notice{};
    notice.header.size = sizeof notice;
    notice.header.device_type = type;
    std::memcpy(notice.class_guid, kUsbDeviceClass, std::strlen(kUsbDeviceClass));
    path.copy(notice.device_path, sizeof notice.device_path - 1);
    return notice;
}

// A run that the package refused leaves the run state active with no worker: the state in
// which notices go to the library, without a worker to disturb.
class ForwardTest : public WizardFixture {
  protected:
    void SetUp() override {
        WizardFixture::SetUp();
        activate(driver_terminal(kVersioned));
        TestCatalog unsupported = versioned_catalog();
        unsupported.firmware_versions = {"9.9.9"};
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, unsupported);
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE);
        dlg->set_configuration_change(&record_forward);
        g_forwarded.clear();
    }
};

TEST_F(ForwardTest, OnlyNoticesAboutTheTerminalReachTheLibrary) {
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t type;
        bool forwarded;
    };
    const std::string usb = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const Case cases[] = {
        {"the terminal by serial", R"(\\?\usb#vid_2f3a&pid_1302#vv510a0000012345)" + usb, 5, true},
        {"serial in capitals", R"(\\?\USB#VID_2F3A&PID_1302#VV510A0000012345)" + usb, 5, true},
        {"DFU mode, made-up instance", R"(\\?\usb#vid_2f3a&pid_df55#6&1a2b3c&0&1)" + usb, 5, true},
        {"another terminal of the maker", R"(\\?\usb#vid_2f3a&pid_1302#OTHER0000000001)" + usb, 5,
         false},
        {"another vendor", R"(\\?\usb#vid_1234&pid_5678#6&1a2b3c&0&1)" + usb, 5, false},
        {"not a device interface", R"(\\?\usb#vid_2f3a&pid_1302#vv510a0000012345)" + usb, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_forwarded.clear();
        const PavoDeviceInterfaceNotice notice = make_notice(c.path, c.type);
        dlg->OnDeviceChange(PAVO_DBT_DEVICEARRIVAL, &notice.header);
        EXPECT_EQ(g_forwarded.size(), c.forwarded ? 1u : 0u);
    }
    // No list refresh while the worker may run: the row is still there.
    EXPECT_EQ(host->list_row_count(res::kDeviceList), 1);
}

TEST_F(ForwardTest, APathWithoutItsEndIsNotRead) {
    PavoDeviceInterfaceNotice notice = make_notice(R"(\\?\usb#vid_2f3a&pid_df55#6&1&0)");
    std::memset(notice.device_path, 'a', sizeof notice.device_path);  // no terminating zero
    dlg->OnDeviceChange(PAVO_DBT_DEVICEARRIVAL, &notice.header);
    EXPECT_TRUE(g_forwarded.empty());
}

// What reached the library during a real download, passed on so that the worker still sees
// its terminal come and go.
struct Forwarded {
    std::uint32_t event;
    std::string path;  // lower case
};
std::vector<Forwarded> g_forwarded_notices;

std::uint32_t forward_and_record(std::uint32_t event, const void* data) {
    const auto* notice = static_cast<const PavoDeviceInterfaceNotice*>(data);
    std::string path(notice->device_path, strnlen(notice->device_path, sizeof notice->device_path));
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    g_forwarded_notices.push_back({event, path});
    return ConfigurationChange(event, data);
}

// Another terminal coming and going, or the terminal itself pulled out, while the worker
// downloads: only the terminal's own notices reach the library, and the list stays as it
// is until the run is over.
TEST_F(WizardFixture, NoticesWhileDownloadingReachTheLibraryOnlyForTheTerminal) {
    struct Case {
        const char* name;
        const char* pulled;  // serial plugged in and out, or pulled out, mid-download
        bool terminal_itself;
    };
    const Case cases[] = {
        {"another terminal plugged in and out", "VV510B0000000002", false},
        {"the terminal pulled out", kSerial, true},
    };
    const std::string other = R"({"road": "driver", "serial": "VV510B0000000002", "product": ")" +
                              kVersioned + R"(", "present": false})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned) + "," + other);
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                     versioned_catalog());
        poll_in_step_with_worker();  // the worker cannot finish before the test acts
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        dlg->set_configuration_change(&forward_and_record);
        g_forwarded_notices.clear();
        host->clear_calls();

        const std::string downloading(load_text(text::kDownloading, 0));
        bool acted = false;
        ASSERT_TRUE(pump([&] {
            if (!acted && host->control(res::kMainMessage).text == downloading) {
                acted = true;
                if (c.terminal_itself) {
                    EXPECT_TRUE(pavo::sim::set_terminal_present(c.pulled, false));
                } else {
                    EXPECT_TRUE(pavo::sim::set_terminal_present(c.pulled, true));
                    EXPECT_TRUE(pavo::sim::set_terminal_present(c.pulled, false));
                }
            }
            return !dlg->worker_running();
        }));
        ASSERT_TRUE(acted);

        // No list refresh while the worker ran.
        for (const std::string& call : host->calls()) {
            EXPECT_EQ(call.rfind("list_", 0), std::string::npos) << call;
        }
        bool removal_forwarded = false;
        for (const Forwarded& notice : g_forwarded_notices) {
            EXPECT_NE(notice.path.find("vv510a0000012345"), std::string::npos) << notice.path;
            EXPECT_EQ(notice.path.find("vv510b0000000002"), std::string::npos) << notice.path;
            removal_forwarded |= notice.event == PAVO_DBT_DEVICEREMOVECOMPLETE;
        }
        EXPECT_TRUE(removal_forwarded);  // the terminal leaving for DFU mode, or pulled out
        pavo::sim::TerminalInfo info;
        ASSERT_TRUE(pavo::sim::terminal_info(kSerial, info));
        if (c.terminal_itself) {
            EXPECT_EQ(dlg->last_error(), 17u);  // removed during the download
            EXPECT_LT(info.received.size(), payload_bytes("fw.dfu").size());
            EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
        } else {
            EXPECT_EQ(dlg->last_error(), 0u);
            EXPECT_EQ(info.received, payload_bytes("fw.dfu"));
        }
        deliver_notices();
        dlg.reset();
    }
}

TEST_F(WizardFixture, PluggingInWhileIdleRefreshesTheListWithoutSelection) {
    activate(
        driver_terminal(kVersioned) + "," +
        R"({"road": "driver", "serial": "VV510B0000000002", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM", "present": false})");
    start_dialog();
    ASSERT_EQ(host->list_row_count(res::kDeviceList), 1);
    ASSERT_TRUE(select_terminal(kSerial));
    ASSERT_TRUE(pavo::sim::set_terminal_present("VV510B0000000002", true));
    deliver_notices();
    EXPECT_EQ(host->list_row_count(res::kDeviceList), 2);
    EXPECT_EQ(host->list_selected_row(res::kDeviceList), -1);
    ASSERT_TRUE(pavo::sim::set_terminal_present("VV510B0000000002", false));
    deliver_notices();
    EXPECT_EQ(host->list_row_count(res::kDeviceList), 1);
}

}  // namespace
}  // namespace wiztest
