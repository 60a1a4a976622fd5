// The run's rules that a user meets only now and then: the checks before a download, the
// pages after a refused start, a failing part that ends the upgrade, and the status display
// while the library's worker stands still at a PIN notice or in manifestation.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// The four values of the library's status record.
struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

// CT-BCS data of a terminal on a COM port as com_terminal has it, with the model digit
// (offset 11) and the maker (offset 2) given: "1" and "ZEPHA" make a 510 of the first
// maker, "2" a 520, "LUMAX" the second maker's 511.
std::string manufacturer_data(const std::string& maker, char model_digit) {
    return "FP" + maker + "ST 5" + model_digit +
           "01.00\\u00d7                                002003000         00001001000000";
}

// A terminal on a COM port whose list text says VELT 510 while its CT-BCS data says
// `data`: what the run's own version query reports.
std::string com_terminal_with_data(const std::string& data) {
    return std::string(R"({"road": "com", "serial": ")") + kSerial + R"(", "product": ")" +
           kComProduct +
           R"(", "product_id": "0x1302", "bcd_device": "0x0203", "com_port": 3,)"
           R"( "manufacturer_data": ")" +
           data +
           R"(", "pin_replies": ["69 41", "63 C2", "90 00"],)"
           R"( "dfu_mode": {"road": "driver", "flash_size": 4096}})";
}

class RunRulesTest : public WizardFixture {
  protected:
    void TearDown() override {
        let_worker_go();
        pavo::sim::set_wait_hook({});
        WizardFixture::TearDown();
    }

    // Start, terminal, package page, package opened: the backup page, or the run for a
    // terminal without upload support.
    void reach_recovery() {
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
        next();
    }

    // Holds the library's worker at the first wait it begins while `hold` is true of the
    // status it has published, until let_worker_go. The dialog then sees that status on
    // every tick, however many the test fires.
    void hold_worker_when(std::function<bool(const Status&)> hold) {
        gate_ = std::make_shared<Gate>();
        gate_->dialog_thread = std::this_thread::get_id();
        pavo::sim::set_wait_hook([gate = gate_, hold](const pavo::sim::WaitRecord&) {
            if (std::this_thread::get_id() == gate->dialog_thread) {
                return;  // the dialog's own library calls
            }
            Status s;
            if (GetUpgradeStatus(&s.uploaded, &s.percent, &s.phase, &s.code) != 0) {
                return;
            }
            std::unique_lock<std::mutex> lock(gate->mutex);
            if (gate->used || !hold(s)) {
                return;
            }
            gate->used = true;
            gate->holding = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->open; });
            gate->holding = false;
        });
    }
    bool worker_held() const {
        if (!gate_) {
            return false;
        }
        std::lock_guard<std::mutex> lock(gate_->mutex);
        return gate_->holding;
    }
    void let_worker_go() {
        if (!gate_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(gate_->mutex);
            gate_->open = true;
        }
        gate_->changed.notify_all();
    }

    // How often the dialog set `id` to `text`.
    std::size_t times_set(int id, const std::string& text) const {
        const std::string call = "set_text " + std::to_string(id) + " " + escaped(text);
        return static_cast<std::size_t>(
            std::count(host->calls().begin(), host->calls().end(), call));
    }

    // The box that ShowResultText shows for `result`.
    static std::string result_box(std::uint32_t result) {
        TestHost expected;
        ShowResultText(expected, 0, result, false);
        return expected.boxes().empty() ? std::string() : expected.boxes().back().text;
    }

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool used = false;
        bool holding = false;
        bool open = false;
        std::thread::id dialog_thread;
    };
    std::shared_ptr<Gate> gate_;
};

// The checks between the run page and the download, each against a terminal and a package
// that passed the package page: a refusal shows its box, sends nothing and leaves only
// Cancel; a pass downloads the image the rules pick.
TEST_F(RunRulesTest, RunStartChecksDecideBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::string terminal;
        std::vector<TestImage> images;
        TestCatalog catalog;
        std::string box;  // shown at the start; empty: the run starts
    };
    TestCatalog catalog_v3 = com_catalog();
    catalog_v3.catalog_version = "3";
    const TestImage structured{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"};
    TestImage legacy = structured;
    legacy.header = "legacy";
    // A BCD terminal (no versions in its list text) on a COM port. Its CT-BCS data lacks
    // the version marker, so its firmware word is its bcdDevice; its product text names no
    // loader, so its loader word is 0xFFFF, no BCD number.
    const auto bcd_terminal = [](const std::string& bcd_device) {
        return std::string(R"({"road": "com", "serial": ")") + kSerial +
               R"(", "product": "ZEPHA VELT 510 vita", "product_id": "0x1302", "bcd_device": ")" +
               bcd_device +
               R"(", "com_port": 3, "manufacturer_data": "FPZEPHAST 5101.00 ",)"
               R"( "dfu_mode": {"road": "driver", "flash_size": 4096}})";
    };
    TestCatalog bcd_catalog;
    bcd_catalog.firmware_versions = {"2.3"};
    // A loader word that is no BCD number counts as 0, which this catalog supports: the run
    // goes straight to the firmware image.
    TestCatalog no_loader_catalog = bcd_catalog;
    no_loader_catalog.loader_versions = {"0.0"};
    const std::vector<TestImage> three = {{"pre.dfu", "Pretreatment", "2.3.0", "1.0.0", "2.3"},
                                          {"boot.dfu", "Bootloader", "2.3.0", "1.0.0", "2.3"},
                                          structured};
    const std::vector<Case> cases = {
        {"catalog version 3",
         com_terminal(),
         {structured},
         catalog_v3,
         result_box(UPG_E_CATALOG_VERSION)},
        {"legacy firmware image",
         com_terminal(),
         {legacy},
         com_catalog(),
         result_box(UPG_E_FIRMWARE_FORMAT)},
        // The list text says 510, the terminal's own answer at the start says 520.
        {"model code refreshed at the start",
         com_terminal_with_data(manufacturer_data("ZEPHA", '2')),
         {structured},
         com_catalog(),
         result_box(UPG_E_PRODUCT)},
        // The second maker's 511 counts as 510.
        {"model code 511 counts as 510",
         com_terminal_with_data(manufacturer_data("LUMAX", '1')),
         {structured},
         com_catalog(),
         ""},
        {"firmware word not BCD",
         bcd_terminal("0x02A3"),
         {structured},
         bcd_catalog,
         en(text::kNoFirmwareVersion)},
        {"loader word not BCD counts as 0", bcd_terminal("0x0203"), three, no_loader_catalog, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(c.terminal);
        make_package("fw.ppu", c.images, c.catalog);
        reach_recovery();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        const std::size_t boxes_before = host->boxes().size();
        next();
        if (c.box.empty()) {
            EXPECT_EQ(host->boxes().size(), boxes_before) << testing::PrintToString(box_texts());
            EXPECT_EQ(dlg->run_state(), RUN_ACTIVE);
            EXPECT_TRUE(dlg->worker_running());
            EXPECT_EQ(host->control(res::kFileName).text, "fw.dfu");
            ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
            EXPECT_EQ(dlg->last_error(), 0u);
            EXPECT_EQ(received(), payload_bytes("fw.dfu"));
        } else {
            const std::vector<std::string> all = box_texts();
            const std::vector<std::string> boxes(
                all.begin() + static_cast<std::ptrdiff_t>(boxes_before), all.end());
            EXPECT_NE(std::find(boxes.begin(), boxes.end(), c.box), boxes.end())
                << testing::PrintToString(boxes);
            EXPECT_FALSE(dlg->worker_running());
            EXPECT_TRUE(received().empty());
            EXPECT_EQ(dlg->page(), PAGE_RUN);
            EXPECT_EQ(dlg->run_state(), RUN_ACTIVE);
            EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
            EXPECT_FALSE(host->control(res::kNext).enabled);
            EXPECT_TRUE(host->control(res::kCancel).enabled);
        }
        deliver_notices();
        dlg.reset();
    }
}

// A start the library refuses leads back to the page where the user can mend it, and from
// there the upgrade can be run.
TEST_F(RunRulesTest, RefusedStartLeadsBackToThePageThatMendsIt) {
    struct Case {
        const char* name;
        std::uint32_t result;
        int page;
        bool message_shown;  // the failure text stays in view
    };
    const Case cases[] = {
        {"terminal not answering", UPG_E_CONNECT, PAGE_DEVICE, false},
        {"no upload for the backup", UPG_E_NO_UPLOAD, PAGE_RECOVERY, false},
        {"image of another vendor", UPG_E_VENDOR_ID, PAGE_PACKAGE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        std::filesystem::remove(dir / "zz.ppu");
        // The upload case runs on the maker's driver, whose DFU attributes the scenario sets.
        const bool driver = c.result == UPG_E_NO_UPLOAD;
        const std::string terminal = driver ? driver_terminal(kVersioned) : com_terminal();
        activate(terminal);
        if (driver) {
            make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                         versioned_catalog());
        } else {
            make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}},
                         com_catalog());
        }
        if (c.result == UPG_E_VENDOR_ID) {
            // Listed last, so the package page offers it first.
            TestImage other{"zz.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"};
            other.vendor = "0x1234";
            make_package("zz.ppu", {other}, com_catalog());
        }
        reach_recovery();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        if (c.result == UPG_E_NO_UPLOAD) {
            host->user_set_check(res::kBackupCheck, kChecked);
            dlg->OnBnClickedBackupCheck();
            host->answer_next_file_dialog((dir / "old.bak").string());
            dlg->OnBnClickedSearch();
            // Swapped for one without upload before Next; the box of the refusal finds the
            // first one back, so the backup page can be shown again.
            activate(driver_terminal(kVersioned, R"(, "dfu": {"attributes": "0x0D"})"));
            host->box_handler = [&](const MessageBoxRequest&) {
                activate(terminal);
                return kAnswerOk;
            };
        } else {
            host->user_set_check(res::kBackupCheck, kUnchecked);
            dlg->OnBnClickedBackupCheck();
        }
        if (c.result == UPG_E_CONNECT) {
            // Gone; its notices are not yet delivered, so the list still shows it.
            ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, false));
        }
        next();
        host->box_handler = nullptr;

        ASSERT_FALSE(host->boxes().empty());
        EXPECT_EQ(host->boxes().back().text, result_box(c.result));
        EXPECT_EQ(dlg->page(), c.page);
        EXPECT_EQ(dlg->run_state(), RUN_IDLE);
        EXPECT_FALSE(dlg->worker_running());
        EXPECT_TRUE(received().empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "old.bak"));
        EXPECT_TRUE(host->control(res::kNext).enabled);
        EXPECT_TRUE(host->control(res::kCancel).enabled);
        EXPECT_EQ(host->control(res::kMainMessage).visible, c.message_shown);
        EXPECT_EQ(host->control(res::kDeviceList).visible, c.page == PAGE_DEVICE);
        EXPECT_EQ(host->control(res::kPackageCombo).visible, c.page == PAGE_PACKAGE);
        EXPECT_EQ(host->control(res::kBackupCheck).visible, c.page == PAGE_RECOVERY);

        // The user mends it and goes on.
        if (c.result == UPG_E_CONNECT) {
            ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
            deliver_notices();
            ASSERT_TRUE(select_terminal(kSerial));
            next();
            ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
            next();
        } else if (c.result == UPG_E_VENDOR_ID) {
            host->user_select_combo(res::kPackageCombo, 0);
            dlg->OnCbnSelchangePackage();
            ASSERT_EQ(dlg->package_path(), "fw.ppu");
            next();
        }
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        if (c.result != UPG_E_NO_UPLOAD) {
            host->user_set_check(res::kBackupCheck, kUnchecked);
            dlg->OnBnClickedBackupCheck();
            next();
            ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
            ASSERT_TRUE(pump([&] { return dlg->result_shown(); }));
            EXPECT_EQ(received(), payload_bytes("fw.dfu"));
            EXPECT_TRUE(host->control(res::kFinish).visible);
        }
        deliver_notices();
        dlg.reset();
    }
}

// A part that fails ends the whole upgrade: no further part of the package or of the chain
// runs, Next is gone and Cancel is the way out.
TEST_F(RunRulesTest, AFailingPartEndsTheUpgrade) {
    struct Case {
        const char* name;
        bool chain;  // two packages in PavoUpgrade.ini; otherwise one package of three parts
    };
    const Case cases[] = {{"first package of a chain", true}, {"first part of a package", false}};
    const std::string fault =
        R"(, "faults": [{"op": "dnload", "after": 1, "action": "status", "status": 4}])";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        for (const char* file : {"PavoUpgrade.ini", "a.ppu", "b.ppu"}) {
            std::filesystem::remove(dir / file);
        }
        activate(com_terminal("0x1202", fault));
        TestCatalog first = com_catalog();
        std::string first_image = "a.dfu";
        if (c.chain) {
            make_package("a.ppu",
                         {{"a.dfu", "Firmware", "3.19.0", "1.0.0", "3.19", "structured", "0x1202"}},
                         first);
            make_package("b.ppu",
                         {{"b.dfu", "Firmware", "3.20.0", "1.0.0", "3.20", "structured", "0x1202"}},
                         first);
            std::ofstream(dir / "PavoUpgrade.ini") << "a.b";
        } else {
            first.loader_versions = {"1.4.0"};  // the loader needs the pretreatment first
            first_image = "pre.dfu";
            make_package(
                "a.ppu",
                {{"pre.dfu", "Pretreatment", "2.3.0", "1.0.0", "2.3", "structured", "0x1202"},
                 {"boot.dfu", "Bootloader", "2.3.0", "1.4.0", "2.3", "structured", "0x1202"},
                 {"fw.dfu", "Firmware", "3.19.0", "1.4.0", "3.19", "structured", "0x1202"}},
                first);
        }
        start_dialog();
        ASSERT_EQ(dlg->chain_count(), c.chain ? 2 : 0);
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        if (!c.chain) {
            next();
        }
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        host->user_set_check(res::kBackupCheck, kUnchecked);
        dlg->OnBnClickedBackupCheck();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        EXPECT_EQ(host->control(res::kFileName).text, first_image);
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        deliver_notices();

        EXPECT_NE(dlg->last_error(), 0u);
        EXPECT_EQ(dlg->chain_remaining(), 0);
        EXPECT_FALSE(host->control(res::kNext).visible);
        EXPECT_TRUE(host->control(res::kCancel).visible);
        EXPECT_TRUE(host->control(res::kCancel).enabled);
        EXPECT_FALSE(host->control(res::kFinish).visible);
        EXPECT_EQ(dlg->page(), PAGE_RUN);
        EXPECT_EQ(dlg->package_path(), first_image);
        // Nothing after the failed part reached the terminal.
        EXPECT_LT(received().size(), payload_bytes(first_image).size());
        for (const MessageBoxRequest& box : host->boxes()) {
            EXPECT_NE(box.text, fixed_box(FixedBox::Success, 0).text);
        }
        dlg.reset();
    }
}

// While the terminal repeats a PIN notice, the text is set once, not on every tick: on a COM
// port (the card-terminal library asks for the PIN) and on the maker's driver.
TEST_F(RunRulesTest, APinNoticeIsShownOnceWhileItLasts) {
    struct Case {
        const char* name;
        std::string terminal;
        TestImage image;
        TestCatalog catalog;
    };
    const Case cases[] = {
        {"COM port",
         com_terminal(),
         {"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"},
         com_catalog()},
        {"maker's driver",
         driver_terminal(kVersioned),
         {"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"},
         versioned_catalog()},
    };
    const std::string notice = pin_prompt_text(0, PIN_ADJUST_DISPLAY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(c.terminal);
        make_package("fw.ppu", {c.image}, c.catalog);
        hold_worker_when([](const Status& s) {
            return s.phase == PHASE_PIN_ENTRY && s.code == PIN_ADJUST_DISPLAY;
        });
        reach_recovery();
        host->user_set_check(res::kBackupCheck, kUnchecked);
        dlg->OnBnClickedBackupCheck();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(
            pump([&] { return worker_held() && times_set(res::kMainMessage, notice) > 0; }));
        for (int tick = 0; tick < 200; ++tick) {
            ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
        }
        EXPECT_EQ(host->control(res::kMainMessage).text, notice);
        EXPECT_EQ(times_set(res::kMainMessage, notice), 1u);
        let_worker_go();
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        EXPECT_EQ(dlg->last_error(), 0u);
        EXPECT_EQ(received(), payload_bytes("fw.dfu"));
        deliver_notices();
        dlg.reset();
    }
}

// Manifestation reports no progress: the wizard estimates it from its 10 ms ticks, rising
// towards 99 and never claiming 100 before the worker reports the end.
TEST_F(RunRulesTest, ManifestationIsEstimatedFromTicksAndNeverReaches100) {
    activate(com_terminal());
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    hold_worker_when(
        [](const Status& s) { return s.phase == PHASE_DOWNLOADING && s.percent == 100; });
    reach_recovery();
    host->user_set_check(res::kBackupCheck, kUnchecked);
    dlg->OnBnClickedBackupCheck();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    ASSERT_TRUE(pump([&] { return dlg->download_complete(); }));
    EXPECT_EQ(host->control(res::kDownloadText).text, "Download: 100 %");

    // Ticks after the first one at 100 %, and what line 1000 then shows: the estimate of
    // tick n is (1 - e^(-min(5, n / 2400))) x 100, cut to an integer.
    struct Checkpoint {
        int ticks;
        int shown;
    };
    const Checkpoint checkpoints[] = {
        {1, 0},      {25, 0},     {26, 1},  // 1 % is reached at tick 25
        {2452, 63},  {2453, 64},            // 64 % at tick 2452: 2400 ticks to 1 - 1/e
        {4800, 86},  {12000, 99},           // the cap of 5 holds it at 99
        {90000, 99},                        // long after e^-n would round to nothing
    };
    int fired = 0;
    for (const Checkpoint& point : checkpoints) {
        SCOPED_TRACE(point.ticks);
        for (; fired < point.ticks; ++fired) {
            ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
        }
        ASSERT_TRUE(worker_held());
        const std::string expected = "Manifestation: " + std::to_string(point.shown) + " %";
        EXPECT_EQ(host->control(res::kDownloadText).text, expected);
        EXPECT_EQ(host->control(res::kProgressBar).progress, point.shown);
    }
    // Each value is set once, when it changes: 0 to 99.
    std::size_t settings = 0;
    for (const std::string& call : host->calls()) {
        settings += call.rfind("set_text 1000 Manifestation", 0) == 0 ? 1u : 0u;
    }
    EXPECT_EQ(settings, 100u);

    let_worker_go();
    ASSERT_TRUE(pump([&] { return dlg->result_shown(); }));
    EXPECT_EQ(host->control(res::kDownloadText).text, "Manifestation: 100%");
    EXPECT_EQ(dlg->last_error(), 0u);
    EXPECT_TRUE(host->control(res::kFinish).visible);
}

}  // namespace
}  // namespace wiztest
