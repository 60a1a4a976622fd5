// A chain of packages named in PavoUpgrade.ini, run from the first part to the verified end.
#include <algorithm>
#include <fstream>

#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

TEST_F(WizardFixture, ATwoPackageChainRunsBothPartsToTheVerifiedEnd) {
    // Product 0x12xx: the family whose terminals the chain keeps in the list.
    activate(com_terminal("0x1202"));
    make_package("A.PPU",
                 {{"a.dfu", "Firmware", "3.19.0", "1.0.0", "3.19", "structured", "0x1202"}},
                 com_catalog());
    TestCatalog second = com_catalog();
    second.firmware_versions = {"3.19.0"};  // the second part upgrades what the first made
    make_package("b.ppu",
                 {{"b.dfu", "Firmware", "3.20.0", "1.0.0", "3.20", "structured", "0x1202"}},
                 second);
    std::ofstream(dir / "PavoUpgrade.ini") << "A.b";
    start_dialog();
    ASSERT_EQ(dlg->chain_count(), 2);
    ASSERT_TRUE(select_terminal(kSerial));

    // Part 1: the chain's first package, opened by Next, without a backup.
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    host->user_set_check(res::kBackupCheck, kUnchecked);
    dlg->OnBnClickedBackupCheck();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(host->control(res::kFileName).text, "a.dfu");
    EXPECT_EQ(host->control(res::kPartCounter).text, "(1/2)");
    ASSERT_TRUE(pump([&] { return dlg->page() == PAGE_RECOVERY; }));
    EXPECT_EQ(received(), payload_bytes("a.dfu"));
    EXPECT_EQ(dlg->last_error(), 0u);

    // Between the parts: the part's success (no version line yet), then the next part's
    // backup choice; the wizard pressed Next itself and waits for the user's Next.
    const std::vector<std::string> messages = main_messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), escaped(part_done_message(0, 1, 2) + " ")),
        messages.end())
        << testing::PrintToString(messages);
    EXPECT_EQ(dlg->chain_remaining(), 0);
    EXPECT_EQ(dlg->package_path(), "b.ppu");
    EXPECT_EQ(host->control(res::kPartCounter).text, "(2/2)");
    EXPECT_EQ(host->control(res::kFirmwareBefore).text, "V 3.19.0  + Loader V 1.0.0 ");
    EXPECT_TRUE(host->control(res::kNext).visible);
    EXPECT_TRUE(host->control(res::kNext).enabled);
    EXPECT_FALSE(host->control(res::kFinish).visible);
    EXPECT_TRUE(host->control(res::kBackupCheck).visible);
    EXPECT_EQ(host->control(res::kSpinner).text, "");
    EXPECT_FALSE(host->control(res::kProgressBar).visible);
    const std::size_t boxes_between = host->boxes().size();
    for (std::size_t i = 0; i < boxes_between; ++i) {
        EXPECT_NE(host->boxes()[i].text, fixed_box(FixedBox::Success, 0).text);
    }

    // Part 2: the second package, to the verified end.
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(host->control(res::kFileName).text, "b.dfu");
    EXPECT_EQ(host->control(res::kDownloadText).text, "Download: 0 %");
    ASSERT_TRUE(pump([&] { return dlg->result_shown(); }));
    EXPECT_EQ(received(), payload_bytes("b.dfu"));
    EXPECT_EQ(dlg->last_error(), 0u);
    EXPECT_EQ(escaped(host->control(res::kMainMessage).text),
              escaped(std::string(kRunSucceeded) + "\n\n Firmware Version: V 3.20.0 "));
    EXPECT_EQ(host->control(res::kFirmwareAfter).text, "V 3.20.0  + Loader V 1.0.0 ");
    EXPECT_TRUE(host->control(res::kFinish).visible);
    EXPECT_TRUE(host->control(res::kFinish).enabled);
    EXPECT_FALSE(host->control(res::kCancel).visible);
    EXPECT_EQ(host->control(res::kHint).text, en(text::kHintFinish));
    ASSERT_EQ(host->boxes().size(), boxes_between + 1);
    EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::Success, 0).text);
}

// A chain whose first package runs three parts: every package counts with the parts it
// runs, so the counter goes 1/4 … 4/4 and never past the end.
TEST_F(WizardFixture, AChainCountsEveryPartOfAMultiPartPackage) {
    activate(com_terminal("0x1202"));
    TestCatalog first = com_catalog();
    first.loader_versions = {"1.4.0"};  // the terminal's loader 1.0.0 needs the pretreatment
    make_package("A.PPU",
                 // The pretreatment changes no version, the bootloader only the loader's.
                 {{"pre.dfu", "Pretreatment", "2.3.0", "1.0.0", "2.3", "structured", "0x1202"},
                  {"boot.dfu", "Bootloader", "2.3.0", "1.4.0", "2.3", "structured", "0x1202"},
                  {"fw.dfu", "Firmware", "3.19.0", "1.4.0", "3.19", "structured", "0x1202"}},
                 first);
    TestCatalog second = com_catalog();
    second.firmware_versions = {"3.19.0"};
    second.loader_versions = {"1.4.0"};
    make_package("b.ppu",
                 {{"b.dfu", "Firmware", "3.20.0", "1.4.0", "3.20", "structured", "0x1202"}},
                 second);
    std::ofstream(dir / "PavoUpgrade.ini") << "A.b";
    start_dialog();
    ASSERT_EQ(dlg->chain_count(), 2);
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());

    const std::vector<std::string> files = {"pre.dfu", "boot.dfu", "fw.dfu", "b.dfu"};
    for (std::size_t part = 0; part < files.size(); ++part) {
        SCOPED_TRACE(files[part]);
        const std::string counter =
            "(" + std::to_string(part + 1) + "/" + std::to_string(files.size()) + ")";
        EXPECT_EQ(host->control(res::kPartCounter).text, counter);
        host->user_set_check(res::kBackupCheck, kUnchecked);
        dlg->OnBnClickedBackupCheck();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        EXPECT_EQ(host->control(res::kFileName).text, files[part]);
        EXPECT_EQ(host->control(res::kPartCounter).text, counter);
        if (part + 1 < files.size()) {
            ASSERT_TRUE(pump([&] { return dlg->page() == PAGE_RECOVERY; }))
                << testing::PrintToString(main_messages());
            EXPECT_NE(std::find(main_messages().begin(), main_messages().end(),
                                escaped(part_done_message(0, static_cast<int>(part + 1),
                                                          static_cast<int>(files.size())) +
                                        " ")),
                      main_messages().end())
                << testing::PrintToString(main_messages());
        } else {
            ASSERT_TRUE(pump([&] { return dlg->result_shown(); }));
        }
        EXPECT_EQ(received(), payload_bytes(files[part]));
        EXPECT_EQ(dlg->last_error(), 0u);
    }
    EXPECT_TRUE(host->control(res::kFinish).visible);
}

}  // namespace
}  // namespace wiztest
