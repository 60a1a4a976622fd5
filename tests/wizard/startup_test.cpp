// Start-up: the start boxes, the chain file PavoUpgrade.ini and the multi-part mode.
#include <fstream>

#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// ParseChainText lowercases names, strips CR, LF and tab, splits at dots and drops empty entries:
// "fw1..fw2." gives fw1 and fw2, seven names keep only the first six, and a single 256-character
// name gives an empty list while 255 characters are kept.
TEST(ChainFile, NamesAreParsedAsTheFileDescribes) {
    struct Case {
        std::string content;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"A.\r\nb", {"a", "b"}},
        {"fw1..fw2.", {"fw1", "fw2"}},
        {"\tX\n.Y\r\n", {"x", "y"}},
        {"a.b.c.d.e.f.g", {"a", "b", "c", "d", "e", "f"}},
        {"", {}},
        {"...", {}},
        {std::string(255, 'n'), {std::string(255, 'n')}},
        {std::string(256, 'n'), {}},
    };
    for (const Case& c : cases) {
        // Only the first 20 characters are traced so the long name cases stay readable.
        SCOPED_TRACE(c.content.substr(0, 20));
        EXPECT_EQ(ParseChainText(c.content), c.names);
    }
}

TEST_F(WizardFixture, DecliningTheWelcomeBoxAbortsTheWizard) {
    activate(driver_terminal(kVersioned));
    host->answer_next_box(kAnswerCancel);
    start_dialog();
    EXPECT_TRUE(dlg->ended());
    EXPECT_EQ(host->end_result(), res::kIdCancel);
    // Two boxes: the welcome box that was cancelled, then the abort notice.
    ASSERT_EQ(host->boxes().size(), 2u);
    EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::Abort, 0).text);
    EXPECT_TRUE(host->registered_classes().empty());
}

TEST_F(WizardFixture, AChainFileTurnsOnTheMultiPartModeAndItsFirstPartCanRun) {
    // Product 0x12xx: the mobile family, whose terminals the chain keeps in the list.
    activate(driver_terminal(kVersioned, R"(, "product_id": "0x1202")"));
    make_package("A.PPU", {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3", "structured", "0x1202"}},
                 versioned_catalog());
    make_package("b.ppu", {{"b.dfu", "Firmware", "5.4.0", "1.3.0", "5.4", "structured", "0x1203"}},
                 versioned_catalog());
    // The name "a" parsed from this file still resolves to A.PPU as written, and the empty entry
    // between the line breaks is dropped.
    std::ofstream(dir / "PavoUpgrade.ini") << "A\r\n.\nb";
    start_dialog();
    EXPECT_EQ(dlg->chain_count(), 2);
    // Two parts in the chain; the first is taken at start, leaving one.
    EXPECT_EQ(dlg->chain_remaining(), 1);
    EXPECT_EQ(dlg->page(), PAGE_NEXT_PART);
    EXPECT_EQ(dlg->package_path(), "A.PPU");
    // The backup name comes from the first package's base name, A, plus "bak.bak".
    EXPECT_EQ(dlg->backup_path(), (dir / "Abak.bak").string());  // shown with its full path

    // No package is open yet: Next opens the chain's first package, as the package page
    // would, so that the run has a file.
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    // Switching the backup off lets the next Next start the download at once.
    host->user_set_check(res::kBackupCheck, kUnchecked);
    dlg->OnBnClickedBackupCheck();
    next();
    EXPECT_EQ(dlg->run_state(), RUN_ACTIVE);
    EXPECT_EQ(host->control(res::kFileName).text, "a.dfu");
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_EQ(dlg->last_error(), 0u);
}

TEST_F(WizardFixture, AChainWithANameTwiceIsRefused) {
    activate(driver_terminal(kVersioned));
    make_package("a.ppu", {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    // The same name twice rejects the whole chain, so the wizard falls back to the device page
    // with a box about the chain file.
    std::ofstream(dir / "PavoUpgrade.ini") << "a.a";
    start_dialog();
    EXPECT_EQ(dlg->chain_count(), 0);
    EXPECT_EQ(dlg->page(), PAGE_DEVICE);
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().front().text, load_text(text::kCheckChainFile, 0));
}

}  // namespace
}  // namespace wiztest
