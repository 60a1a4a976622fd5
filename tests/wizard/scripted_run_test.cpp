// The run's rules tick by tick against the scripted library: the message at the start, the
// order of the checks before a download, the display of each phase, the end of a part, the
// terminal's return and the texts of its versions, in the dialog's language.
#include <algorithm>
#include <cstdlib>

#include "scripted_fixture.h"
#include "ui/message_boxes.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;
using scripted::three_part;

// A versioned terminal's package: one structured firmware image of `firmware`.
TestCatalog catalog_for(const std::vector<std::string>& firmwares,
                        const std::vector<std::string>& loaders) {
    TestCatalog catalog;
    catalog.firmware_versions = firmwares;
    catalog.loader_versions = loaders;
    return catalog;
}

std::vector<ScriptedImage> three_parts() {
    return {structured("pre.dfu", "Pretreatment", "5.2.14", "1.3.0"),
            structured("boot.dfu", "Bootloader", "5.2.14", "1.4.0"),
            structured("fw.dfu", "Firmware", "5.3.0", "1.4.0")};
}

// The message of the connect step: text 162 and the terminal's version as the run's own
// query finds it.
TEST_F(ScriptedTest, TheStartShowsTheTerminalsVersion) {
    struct Case {
        const char* name;
        std::string product;
        std::int32_t selected_firmware;  // BCD terminal: its firmware word when selected
        std::int32_t start_firmware;     // and at the run's start
        std::string line;
    };
    const Case cases[] = {
        {"versioned", kVersioned, 0, 0, "\n\n Firmware Version: V 5.2.14"},
        {"versioned, no firmware", "ZEPHA VELT 510 vita V 1.3.0 V.0.0.0 DFU", 0, 0,
         "\n\n Loader Version: V 1.3.0"},
        {"BCD 3.19", kBcdProduct, 0x0319, 0x0319, "\n\n Firmware Version: V 3.19.0 "},
        // BCD digits are shown as they stand: 0x10 is 10, not 16.
        {"BCD 10.05", kBcdProduct, 0x1005, 0x1005, "\n\n Firmware Version: V 10.5.0 "},
        // A firmware word 0 at the start leaves the one known from the selection.
        {"BCD, 0 at the start", kBcdProduct, 0x0319, 0, "\n\n Firmware Version: V 3.19.0 "},
        {"BCD, newer at the start", kBcdProduct, 0x0319, 0x0320,
         "\n\n Firmware Version: V 3.20.0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        const bool versioned = c.product != kBcdProduct;
        if (versioned) {
            list_versioned_terminal(c.product);
        } else {
            list_terminal(c.product, c.selected_firmware);
            lib().next_answers.push_back(answers(c.selected_firmware, 0x0100, 510));
            lib().next_answers.push_back(answers(c.start_firmware, 0x0100, 510));
        }
        make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3")},
                              catalog_for({"5.2.14", "3.19", "3.20", "10.5"}, {"1.3.0", "1.0"}));
        reach_recovery_or_run();
        const std::vector<std::string> messages = main_messages();
        const std::string want = escaped(expected_text(162, 0) + c.line);
        EXPECT_NE(std::find(messages.begin(), messages.end(), want), messages.end())
            << testing::PrintToString(messages);
        dlg.reset();
    }
}

// The package's checks at the start come in a fixed order: its format, then its product,
// then the terminal's version. A package that fails several shows the first one's box.
TEST_F(ScriptedTest, RunChecksComeFormatProductVersion) {
    struct Case {
        const char* name;
        std::string catalog_version;
        std::int32_t model;  // what the terminal answers at the start
        std::string firmware_supported;
        FixedBox box;
    };
    const Case cases[] = {
        {"format, product and version fail", "3", 520, "9.9.9", FixedBox::CatalogVersion},
        {"product and version fail", "2", 520, "9.9.9", FixedBox::ProductMismatch},
        {"version fails", "2", 510, "9.9.9", FixedBox::UnsupportedVersion},
        {"format and version fail", "3", 510, "9.9.9", FixedBox::CatalogVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal(kVersioned);
        lib().answer.model = c.model;
        TestCatalog catalog = catalog_for({c.firmware_supported}, {"1.3.0"});
        catalog.catalog_version = c.catalog_version;
        make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                              catalog);
        reach_recovery_or_run();
        ASSERT_EQ(dlg->page(), PAGE_RUN) << testing::PrintToString(box_texts());
        ASSERT_FALSE(host->boxes().empty());
        const MessageBoxRequest want = fixed_box(c.box, 0);
        EXPECT_EQ(host->boxes().back().text, want.text);
        EXPECT_EQ(host->boxes().back().caption, want.caption);
        EXPECT_EQ(host->boxes().back().system_modal, want.system_modal);
        EXPECT_TRUE(lib().started.empty());
        dlg.reset();
    }
}

// The display of each phase as the worker reports it, in each language: the main message,
// the progress line and bar, the upload line.
TEST_F(ScriptedTest, EachPhaseShowsItsTextAndControls) {
    const char* const locales[] = {"en_GB.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    for (const char* locale : locales) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal(kVersioned);
        make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                              versioned_catalog());
        reach_recovery_or_run();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        const int language = dlg->language_offset();
        EXPECT_EQ(text_of(res::kPageTitle), expected_text("title.run", language));
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text(162, language) + "\n\n Firmware Version: V 5.2.14");
        EXPECT_TRUE(host->control(res::kDownloadText).visible);
        EXPECT_EQ(text_of(res::kDownloadText), expected_text("progress.download_zero", language));
        EXPECT_FALSE(host->control(res::kUploadText).visible);
        EXPECT_FALSE(host->control(res::kCancel).enabled);

        tick(PHASE_PREPARING);
        EXPECT_EQ(text_of(res::kMainMessage), expected_text(162, language));
        EXPECT_TRUE(host->control(res::kSpinner).visible);

        tick(PHASE_PIN_ENTRY, 0, PIN_ADJUST_DISPLAY);
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text(185, language) + expected_text(184, language));
        tick(PHASE_PIN_ENTRY, 0, PIN_WRONG);
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text(186, language) + expected_text(184, language));

        // An upload while the download line shows: the upload line takes its place.
        tick(PHASE_UPLOADING, 0, 0, 2048);
        EXPECT_EQ(text_of(res::kMainMessage), expected_text(163, language));
        EXPECT_FALSE(host->control(res::kDownloadText).visible);
        EXPECT_TRUE(host->control(res::kUploadText).visible);
        EXPECT_EQ(text_of(res::kUploadText), "Upload: 2048 byte");
        tick(PHASE_UPLOADING, 0, 0, 4096);
        EXPECT_EQ(text_of(res::kUploadText), "Upload: 4096 byte");

        // The download: the bar and the line follow the percentage.
        for (const int percent : {0, 1, 37, 38, 99}) {
            SCOPED_TRACE(percent);
            tick(PHASE_DOWNLOADING, percent, 0, 4096);
            EXPECT_EQ(text_of(res::kMainMessage), expected_text(164, language));
            EXPECT_TRUE(host->control(res::kProgressBar).visible);
            EXPECT_EQ(host->control(res::kProgressBar).progress, percent);
            EXPECT_TRUE(host->control(res::kDownloadText).visible);
            EXPECT_EQ(text_of(res::kDownloadText), "Download: " + std::to_string(percent) + " %");
        }
        EXPECT_EQ(text_of(res::kUploadText), "Upload: 4096 byte");
        tick(PHASE_DOWNLOADING, 100);
        EXPECT_EQ(text_of(res::kDownloadText), "Download: 100 %");
        EXPECT_EQ(host->control(res::kProgressBar).progress, 100);
        EXPECT_TRUE(dlg->download_complete());

        // Installing: the typed text is text 165, a character per tick.
        ASSERT_TRUE(host->fire_timer(TIMER_ANIMATION));
        ASSERT_TRUE(host->fire_timer(TIMER_ANIMATION));
        const std::string installing = expected_text(165, language);
        EXPECT_EQ(text_of(res::kMainMessage).substr(0, 2), installing.substr(0, 2));

        // Closing is refused while the worker runs, in the dialog's language.
        const std::size_t boxes = host->boxes().size();
        dlg->OnCancel();
        ASSERT_EQ(host->boxes().size(), boxes + 1);
        EXPECT_EQ(host->boxes().back().text, expected_text("box.close_refused.text", language));
        EXPECT_EQ(host->boxes().back().caption,
                  expected_text("box.close_refused.caption", language));
        EXPECT_FALSE(host->end_result().has_value());

        lib().next_answers.push_back(answers(three_part(5, 3, 0), three_part(1, 3, 0)));
        tick(PHASE_FINISHED, 100);
        EXPECT_EQ(text_of(res::kDownloadText), expected_text("progress.manifestation_done", 0));
        ASSERT_TRUE(dlg->result_shown());
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text("message.succeeded", language) + "\n\n Firmware Version: V 5.3.0 ");
        EXPECT_EQ(text_of(res::kHint), expected_text(99, language));
        EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::Success, language).text);
        dlg.reset();
    }
    setenv("LC_ALL", "C", 1);
}

// The end of a part after which parts remain: Cancel cannot be pressed and the counter
// names the next part, also while the wizard still waits for the terminal to come back.
// The end of a failed part offers Cancel only.
TEST_F(ScriptedTest, TheEndOfAPartWithPartsRemaining) {
    struct Case {
        const char* name;
        std::int32_t status;  // of the part
        bool back;            // the terminal answers at once
        int page;             // afterwards
        bool cancel_enabled;
        bool next_visible;
        const char* counter;
    };
    const Case cases[] = {
        // Back at once: on to the next part's backup choice.
        {"done, terminal back", 0, true, PAGE_RECOVERY, false, true, "(2/3)"},
        {"done, terminal not yet back", 0, false, PAGE_PART_DONE, false, true, "(2/3)"},
        {"failed, terminal back", 4, true, PAGE_RUN, true, false, "(1/3)"},
        {"failed, terminal not back", 4, false, PAGE_RUN, true, false, "(1/3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal(kVersioned);
        lib().attributes = 0x02;
        make_scripted_package("three.ppu", three_parts(), catalog_for({"5.2.14"}, {"1.4.0"}));
        reach_recovery_or_run();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        next();
        ASSERT_EQ(lib().started, std::vector<std::string>{"pre.dfu"});
        EXPECT_EQ(text_of(res::kPartCounter), "(1/3)");
        tick(PHASE_DOWNLOADING, 50);
        lib().next_answers.push_back(c.back ? answers(three_part(5, 2, 14), three_part(1, 3, 0))
                                            : not_there());
        if (c.status != 0) {
            tick(PHASE_DOWNLOADING, 50, c.status);
        } else {
            tick(PHASE_DOWNLOADING, 100);
            tick(PHASE_FINISHED, 100);
        }
        EXPECT_EQ(dlg->result_shown(), c.back);
        EXPECT_EQ(dlg->page(), c.page);
        EXPECT_EQ(host->timer_running(TIMER_RECHECK), c.status == 0 && !c.back);
        EXPECT_TRUE(host->control(res::kCancel).visible);
        EXPECT_EQ(host->control(res::kCancel).enabled, c.cancel_enabled);
        EXPECT_EQ(host->control(res::kNext).visible, c.next_visible);
        EXPECT_EQ(text_of(res::kPartCounter), c.counter);
        EXPECT_FALSE(host->control(res::kFinish).visible);
        dlg.reset();
    }
}

// The hint line: text 100 while the box of a failed run's status is open, text 192 once the
// run's end is shown; text 192 when the versions read back do not match the package.
TEST_F(ScriptedTest, HintLinesOfAFailedRunAndAFailedVerdict) {
    struct Case {
        const char* name;
        std::int32_t status;
        std::int32_t firmware_back;
    };
    const Case cases[] = {
        {"status 4", 4, three_part(5, 2, 14)},
        {"terminal still runs the old firmware", 0, three_part(5, 2, 14)},
        {"terminal runs another firmware", 0, three_part(5, 3, 1)},
    };
    const char* const locales[] = {"en_GB.UTF-8", "de_DE.UTF-8"};
    for (const char* locale : locales) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + locale);
            setenv("LC_ALL", locale, 1);
            host = std::make_unique<TestHost>();
            scripted::reset();
            list_versioned_terminal(kVersioned);
            make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                                  versioned_catalog());
            reach_recovery_or_run();
            ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
            const int language = dlg->language_offset();
            std::vector<std::pair<std::string, bool>> hint_at_boxes;
            host->box_handler = [&](const MessageBoxRequest&) {
                hint_at_boxes.emplace_back(host->control(res::kHint).text,
                                           host->control(res::kHint).visible);
                return kAnswerOk;
            };
            lib().next_answers.push_back(answers(c.firmware_back, three_part(1, 3, 0)));
            if (c.status != 0) {
                tick(PHASE_DOWNLOADING, 50, c.status);
                ASSERT_EQ(hint_at_boxes.size(), 1u);
                EXPECT_EQ(hint_at_boxes[0].first, expected_text(100, language));
                EXPECT_TRUE(hint_at_boxes[0].second);
            } else {
                finish_part(lib().next_answers.front());
                EXPECT_TRUE(hint_at_boxes.empty());  // no success box
            }
            ASSERT_TRUE(dlg->result_shown());
            EXPECT_EQ(text_of(res::kMainMessage),
                      expected_text("message.failed", language) + "\n\n Firmware Version: V " +
                          (c.firmware_back == three_part(5, 3, 1) ? "5.3.1" : "5.2.14") + " ");
            EXPECT_EQ(text_of(res::kHint), expected_text(192, language));
            EXPECT_TRUE(host->control(res::kHint).visible);
            EXPECT_FALSE(host->control(res::kFinish).visible);
            EXPECT_TRUE(host->control(res::kCancel).enabled);
            dlg.reset();
        }
    }
    setenv("LC_ALL", "C", 1);
}

// A terminal whose version query names neither a firmware nor a loader version has not
// come back, even when its list text names versions: the wizard waits for it. Nor, for the
// verdict, has one that names its loader alone: the verdict weighs the firmware, and a run
// is never judged by a version the terminal did not tell. The firmware alone is enough.
TEST_F(ScriptedTest, ATerminalWithoutAnyVersionIsNotBack) {
    struct Case {
        const char* name;
        std::int32_t firmware;
        std::int32_t loader;
        bool back;
    };
    const Case cases[] = {
        {"neither", -1, -1, false},
        {"loader only", -1, three_part(1, 3, 0), false},
        {"firmware only", three_part(5, 3, 0), -1, true},
        {"both", three_part(5, 3, 0), three_part(1, 3, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal("ZEPHA VELT 510 vita V 5.3.0 V.1.3.0 RTM");
        make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                              catalog_for({"5.3.0"}, {"1.3.0"}));
        reach_recovery_or_run();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        finish_part(answers(c.firmware, c.loader));
        EXPECT_EQ(dlg->result_shown(), c.back);
        EXPECT_EQ(host->timer_running(TIMER_RECHECK), !c.back);
        EXPECT_EQ(dlg->run_state(), c.back ? RUN_IDLE : RUN_DOWNLOADED);
        if (!c.back) {
            // Still nothing at the first recheck; at the second it answers.
            lib().next_answers.push_back(answers(-1, -1));
            ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
            EXPECT_FALSE(dlg->result_shown());
            lib().next_answers.push_back(answers(three_part(5, 3, 0), three_part(1, 3, 0)));
            ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
            EXPECT_TRUE(dlg->result_shown());
            EXPECT_EQ(text_of(res::kMainMessage),
                      expected_text("message.succeeded", 0) + "\n\n Firmware Version: V 5.3.0 ");
        }
        dlg.reset();
    }
}

// The model code a terminal with three-part versions reports after its restart: an odd
// one marks the second maker, and the code is kept even. A BCD terminal's is kept as it is.
TEST_F(ScriptedTest, TheModelCodeReadBack) {
    struct Case {
        const char* name;
        bool versioned;
        std::int32_t model;
        std::int32_t stored;
        int second_maker;
    };
    const Case cases[] = {
        {"510", true, 510, 510, 0},     {"511", true, 511, 510, 1}, {"520", true, 520, 520, 0},
        {"521", true, 521, 520, 1},     {"none", true, 0, 510, 0},  {"BCD 511", false, 511, 511, 0},
        {"BCD none", false, 0, 510, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        if (c.versioned) {
            list_versioned_terminal(kVersioned);
        } else {
            list_terminal(kBcdProduct);
        }
        make_scripted_package("fw.ppu",
                              {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0", "3.19")},
                              catalog_for({"5.2.14", "3.19"}, {"1.3.0", "1.0"}));
        reach_recovery_or_run();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        ASSERT_EQ(dlg->terminal().modelCode, 510);
        finish_part(c.versioned ? answers(three_part(5, 3, 0), three_part(1, 3, 0), c.model)
                                : answers(0x0319, 0x0100, c.model));
        ASSERT_TRUE(dlg->result_shown());
        EXPECT_EQ(dlg->terminal().modelCode, c.stored);
        EXPECT_EQ(dlg->terminal().secondMakerFlag, c.second_maker);
        dlg.reset();
    }
}

// A terminal that names the second maker after the first part is not the terminal the
// package was made for: the next part is refused with the product box.
TEST_F(ScriptedTest, AnOddModelCodeAfterAPartRefusesTheNext) {
    for (const std::int32_t model : {510, 511}) {
        SCOPED_TRACE(model);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal(kVersioned);
        make_scripted_package("three.ppu", three_parts(), catalog_for({"5.2.14"}, {"1.4.0"}));
        reach_recovery_or_run();
        ASSERT_EQ(lib().started, std::vector<std::string>{"pre.dfu"});
        finish_part(answers(three_part(5, 2, 14), three_part(1, 3, 0), model));
        // The next part starts at once (no upload, so no backup page).
        if (model == 510) {
            EXPECT_EQ(lib().started, (std::vector<std::string>{"pre.dfu", "boot.dfu"}));
            EXPECT_TRUE(dlg->worker_running());
        } else {
            EXPECT_EQ(lib().started, std::vector<std::string>{"pre.dfu"});
            ASSERT_FALSE(host->boxes().empty());
            EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::ProductMismatch, 0).text);
        }
        dlg.reset();
    }
}

// The lines that show the versions read back: the main message's version line and line
// 1019, for a terminal with three-part versions and for a BCD terminal, for a package with
// a firmware and for one that brings only a loader.
TEST_F(ScriptedTest, TheVersionLinesOfTheTerminalsReturn) {
    struct Case {
        const char* name;
        bool versioned;
        ScriptedImage image;
        std::int32_t firmware;  // read back
        std::int32_t loader;
        std::string version_line;
        std::string after;  // 1019
    };
    const ScriptedImage firmware_image = structured("fw.dfu", "Firmware", "5.3.0", "1.4.0", "3.20");
    const ScriptedImage loader_only = structured("fw.dfu", "Firmware", "0.0.0", "1.4.0", "3.20");
    const std::vector<Case> cases = {
        {"three-part, both", true, firmware_image, three_part(5, 3, 0), three_part(1, 4, 0),
         "\n\n Firmware Version: V 5.3.0 ", "V 5.3.0  + Loader V 1.4.0 "},
        {"three-part, no loader", true, firmware_image, three_part(5, 3, 0), three_part(0, 0, 0),
         "\n\n Firmware Version: V 5.3.0 ", "V 5.3.0 "},
        {"three-part, loader-only package", true, loader_only, three_part(5, 3, 0),
         three_part(1, 4, 0), "\n\n Loader Version: V 1.4.0 ", "Loader V 1.4.0 "},
        {"BCD, loader 7.05", false, firmware_image, 0x0320, 0x0705,
         "\n\n Firmware Version: V 3.20.0 ", "V 3.20.0 + Loader V 7.5.2"},
        {"BCD, loader 3.19", false, firmware_image, 0x0320, 0x0319,
         "\n\n Firmware Version: V 3.20.0 ", "V 3.20.0 + Loader V 3.19.0"},
        {"BCD, loader not BCD", false, firmware_image, 0x0320, 0x1A00,
         "\n\n Firmware Version: V 3.20.0 ", "V 3.20.0"},
        {"BCD, loader 0", false, firmware_image, 0x0320, 0, "\n\n Firmware Version: V 3.20.0 ",
         "V 3.20.0"},
        {"BCD, no loader", false, firmware_image, 0x0320, -1, "\n\n Firmware Version: V 3.20.0 ",
         "V 3.20.0"},
        {"BCD, loader-only package", false, loader_only, 0x0320, 0x0705,
         "\n\n Loader Version: V7.05 ", "V 3.20.0 + Loader V 7.5.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        if (c.versioned) {
            list_versioned_terminal(kVersioned);
        } else {
            list_terminal(kBcdProduct);
        }
        make_scripted_package("fw.ppu", {c.image},
                              catalog_for({"5.2.14", "3.19"}, {"1.3.0", "1.0"}));
        reach_recovery_or_run();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        finish_part(answers(c.firmware, c.loader));
        ASSERT_TRUE(dlg->result_shown());
        const std::string message = text_of(res::kMainMessage);
        ASSERT_GE(message.size(), c.version_line.size());
        EXPECT_EQ(escaped(message.substr(message.size() - c.version_line.size())),
                  escaped(c.version_line));
        EXPECT_EQ(text_of(res::kFirmwareAfter), c.after);
        dlg.reset();
    }
}

// A BCD terminal that was to get a new loader is verified by the loader it reports after
// the last part: its BCD digits, high byte as major and low byte as minor in decimal, must
// be the package bootloader's version.
TEST_F(ScriptedTest, ABcdLoaderIsVerifiedByItsDigits) {
    struct Case {
        std::int32_t loader_back;
        bool verified;
    };
    const Case cases[] = {
        {0x1234, true},  {0x1243, false}, {0x2134, false},
        {0x0234, false}, {0x1230, false}, {0x0099, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loader_back);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_terminal(kBcdProduct, 0x0319, 0x0099);  // a loader the catalog does not list
        ScriptedImage boot;
        boot.name = "boot.dfu";
        boot.type = "Bootloader";
        boot.options = "--header legacy --firmware 3.19 --loader 12.34 --product 0x1302";
        make_scripted_package("fw.ppu",
                              {boot, structured("fw.dfu", "Firmware", "3.20.0", "12.34.0", "3.20")},
                              catalog_for({"3.19"}, {"1.0"}));
        reach_recovery_or_run();
        ASSERT_EQ(lib().started, std::vector<std::string>{"boot.dfu"})
            << testing::PrintToString(box_texts());
        finish_part(answers(0x0319, 0x1234, 510));
        ASSERT_EQ(lib().started, (std::vector<std::string>{"boot.dfu", "fw.dfu"}))
            << testing::PrintToString(box_texts());
        finish_part(answers(0x0320, c.loader_back, 510));
        ASSERT_TRUE(dlg->result_shown());
        EXPECT_EQ(host->control(res::kFinish).visible, c.verified);
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text(c.verified ? "message.succeeded" : "message.failed", 0) +
                      "\n\n Firmware Version: V 3.20.0 ");
        dlg.reset();
    }
}

// After the download, while the wizard waits for the terminal (RUN_DOWNLOADED), only an
// arrival is taken as its return. A removal is no return: the terminal it finds listed
// then may be on its way out, still in DFU mode with its old firmware.
TEST_F(ScriptedTest, AfterTheDownloadOnlyAnArrivalIsTheTerminalsReturn) {
    list_versioned_terminal(kVersioned);
    make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                          versioned_catalog());
    reach_recovery_or_run();
    ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
    finish_part(not_there());
    ASSERT_FALSE(dlg->result_shown());
    ASSERT_EQ(dlg->run_state(), RUN_DOWNLOADED);

    // Listed in DFU mode, its old firmware named, when something is removed.
    lib().listed = {{"ZEPHA VELT 510 vita V 1.3.0 V.5.2.14 DFU", kSerial}};
    const int queries = lib().version_queries;
    notice(PAVO_DBT_DEVICEREMOVECOMPLETE);
    EXPECT_FALSE(dlg->result_shown());
    EXPECT_EQ(lib().version_queries, queries);
    EXPECT_EQ(dlg->run_state(), RUN_DOWNLOADED);
    EXPECT_TRUE(host->timer_running(TIMER_RECHECK));

    // Back with the new firmware.
    lib().listed = {{"ZEPHA VELT 510 vita V 5.3.0 V.1.3.0 RTM", kSerial}};
    notice(PAVO_DBT_DEVICEARRIVAL);
    ASSERT_TRUE(dlg->result_shown());
    EXPECT_EQ(text_of(res::kMainMessage),
              expected_text("message.succeeded", 0) + "\n\n Firmware Version: V 5.3.0 ");
    EXPECT_TRUE(host->control(res::kFinish).visible);
    EXPECT_FALSE(host->timer_running(TIMER_RECHECK));
}

// A BCD terminal that comes back only after the wizard stopped waiting: line 1019 in the
// form of that late return, the loader shown only when it is a BCD number other than 0.
TEST_F(ScriptedTest, LineAfterDownloadOfALateReturn) {
    struct Case {
        const char* name;
        bool loader_only;
        std::int32_t firmware;
        std::int32_t loader;
        std::string after;
    };
    const Case cases[] = {
        {"loader 7.05", false, 0x0320, 0x0705, "V3.20 + Loader V7.05 "},
        {"firmware 10.05, loader 12.03", false, 0x1005, 0x1203, "V10.05 + Loader V12.03 "},
        {"loader 0", false, 0x0320, 0, "V3.20 "},
        {"loader not BCD", false, 0x0320, 0x1A00, "V3.20 "},
        {"no loader", false, 0x0320, -1, "V3.20 "},
        {"loader-only package", true, 0x0320, 0x0705, "V3.20  + Loader V7.05 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_terminal(kBcdProduct);
        make_scripted_package(
            "fw.ppu",
            {structured("fw.dfu", "Firmware", c.loader_only ? "0.0.0" : "3.20.0", "1.0.0", "3.20")},
            catalog_for({"3.19"}, {"1.0"}));
        reach_recovery_or_run();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        finish_part(not_there());
        lib().answer = not_there();
        ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
        ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
        ASSERT_EQ(text_of(res::kMainMessage), expected_text("message.not_confirmed", 0));
        ASSERT_EQ(dlg->run_state(), RUN_IDLE);
        ASSERT_FALSE(dlg->result_shown());

        lib().answer = answers(c.firmware, c.loader, 510);
        notice(PAVO_DBT_DEVICEARRIVAL);
        ASSERT_TRUE(dlg->result_shown());
        EXPECT_EQ(text_of(res::kFirmwareAfter), c.after);
        dlg.reset();
    }
}

}  // namespace
}  // namespace wiztest
