// The wizard's dialog on the recording test host, against a simulated PC: packages signed
// with a test key in a temporary working directory, device notices of the simulated PC
// handed to the dialog on the test's thread, and helpers that play the user.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package_fixture.h"
#include "pavo/platform/handles.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/test_host.h"

namespace wiztest {

// One image of a test package.
struct TestImage {
    std::string name;  // member and catalog "File name"
    std::string type;  // "Firmware", "Bootloader", "Pretreatment"
    std::string firmware = "3.19.0";
    std::string loader = "1.0.0";
    std::string bcd_device = "3.19";
    std::string header = "structured";
    std::string product = "0x1302";  // idProduct of the suffix
    std::string vendor = "";         // idVendor of the suffix; empty: the maker's
};

struct TestCatalog {
    std::string terminal_type = "510";
    std::vector<std::string> firmware_versions = {"2.3"};
    std::vector<std::string> loader_versions = {"1.0"};
    std::string catalog_version = "2";
};

constexpr const char* kSerial = "VV510A0000012345";

// A terminal on the maker's driver that asks for the PIN three times (display not ready,
// wrong PIN, accepted) and has 4 KiB of flash for a backup. `extra`: more JSON members.
std::string driver_terminal(const std::string& product, const std::string& extra = "");

// A terminal whose list text carries its versions (firmware 5.2.14, loader 1.3.0).
inline const std::string kVersioned = "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM";

// A catalog for that terminal.
TestCatalog versioned_catalog();

// A terminal on a COM port, reached through the CT-API library, whose CT-BCS data says
// firmware 2.3.0 and loader 1.0.0. After the PIN (display not ready, wrong PIN, accepted)
// it restarts on the maker's driver in DFU mode; after a download it restarts on its COM
// port and reports the versions of the image it received, so a run can end verified.
// `dfu_mode_extra`: more JSON members of its DFU-mode face (delays, faults).
inline const std::string kComProduct = "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM";
std::string com_terminal(const std::string& product_id = "0x1302",
                         const std::string& dfu_mode_extra = "");
// A catalog for that terminal.
TestCatalog com_catalog();

// Whether the library's version query reports a simulated terminal's versions yet; the
// checks of a run's verified end need it.
bool query_reports_versions();

// A text as the test host records it: line breaks written as "\\n".
std::string escaped(const std::string& text);

// Text `id` of the string table in English.
std::string en(int id);

// The bytes the simulated terminal kSerial received in its last download.
Bytes received();

class WizardFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Activates a simulated PC with these terminal objects (JSON, comma-separated). The
    // scale leaves the worker's waits for the terminal (60 s: 60 ms) room for the notices
    // that this test's thread hands on, also on a busy machine.
    void activate(const std::string& terminals, double time_scale = 0.001);
    // Writes a signed package into the working directory; returns its file name.
    std::string make_package(const std::string& file_name, const std::vector<TestImage>& images,
                             const TestCatalog& catalog = {});

    // Constructs the dialog and runs OnInitDialog, answering the start-up boxes with OK.
    void start_dialog();
    // Selects the list row whose serial is `serial`; false when there is none.
    bool select_terminal(const std::string& serial);
    // The user presses Next.
    void next() { dlg->OnBnClickedNext(); }

    // Hands queued device notices to the dialog and fires the status and animation timers
    // until `done` holds or the run stops moving (no timer runs and nothing is queued).
    template <typename Done>
    bool pump(Done done);
    void deliver_notices();
    // Makes the library's threads wait at each of their waits until the dialog has polled
    // the status after that wait began, so that no short-lived status value (a PIN notice)
    // is overwritten before the dialog has seen it.
    void poll_in_step_with_worker();

    // The DFU image `name` as make_package put it into the package.
    Bytes image_bytes(const std::string& name) const;
    // The same without its 16-byte DFU suffix: what the terminal receives.
    Bytes payload_bytes(const std::string& name) const {
        Bytes bytes = image_bytes(name);
        bytes.resize(bytes.size() >= 16 ? bytes.size() - 16 : 0);
        return bytes;
    }
    // The message-box texts shown so far.
    std::vector<std::string> box_texts() const;
    // Every text 1015 showed, in order.
    std::vector<std::string> main_messages() const;

    std::filesystem::path dir;
    std::filesystem::path old_dir;
    std::unique_ptr<pavo::wizard::TestHost> host;
    std::unique_ptr<pavo::wizard::CPavoUpgradeDlg> dlg;

  private:
    struct Notice {
        std::uint32_t event;
        PavoDeviceInterfaceNotice record;
    };
    // The lock step of poll_in_step_with_worker. Waits are numbered as they begin; a poll
    // releases only the waits that began before it, so every value published before such a
    // wait has been seen. Shared with the wait hook, which may outlive the fixture.
    struct WaitStep {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t begun = 0;
        std::uint64_t released = 0;
        bool open = false;
        std::thread::id dialog_thread;
    };
    static void on_notice(void* context, std::uint32_t event,
                          const PavoDeviceBroadcastHeader* data);
    std::uint64_t waits_begun() const;
    void release_waits(std::uint64_t up_to);
    std::mutex mutex_;
    std::deque<Notice> notices_;
    std::vector<pavo::platform::UniqueHandle> registrations_;
    std::shared_ptr<WaitStep> step_;
};

template <typename Done>
bool WizardFixture::pump(Done done) {
    using pavo::wizard::TIMER_ANIMATION;
    using pavo::wizard::TIMER_STATUS;
    // Counted, not timed: a slow machine takes more turns, never a different answer.
    for (int turn = 0; turn < 2'000'000; ++turn) {
        deliver_notices();
        if (done()) {
            return true;
        }
        if (host->timer_running(TIMER_STATUS)) {
            const std::uint64_t begun = waits_begun();
            host->fire_timer(TIMER_STATUS);
            release_waits(begun);
            if (turn % 25 == 0) {
                host->fire_timer(TIMER_ANIMATION);
            }
        } else {
            bool queued = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queued = !notices_.empty();
            }
            if (!queued && turn > 1000) {
                // Nothing runs: a run waiting for the terminal gets a little longer to see it.
                deliver_notices();
                return done();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
}

}  // namespace wiztest
