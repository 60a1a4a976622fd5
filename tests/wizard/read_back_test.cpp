// What the terminal tells after its restart is all a run's result may say. Every outcome of
// the read-back – both versions told, only one, none, no answer at all; at the end of the
// run or only at the first recheck – against what the user is told: the message, the
// firmware line, and whether Finish is offered (the console's exit 0 and its JSON
// "verified": true come from Finish alone; its JSON "message" is the message shown). A
// version the verdict needs that the terminal did not tell leaves the run "not confirmed",
// never judged by or shown with the firmware the terminal had before.
#include <cctype>

#include "PavoDFUUpgrade.h"
#include "package/versions.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// What the terminal answers to the version query after the download.
struct Answer {
    std::uint32_t result = 0;  // not 0: the query fails (the terminal is not there)
    std::int32_t firmware = -1;
    std::int32_t loader = -1;
};
constexpr std::uint32_t kNoDevice = 0xDF550006;
constexpr std::int32_t three_part(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    return static_cast<std::int32_t>(kThreePartFlag | major << 16 | minor << 8 | patch);
}

Answer g_answer;
bool g_back = false;  // until then every query finds no terminal
std::uint32_t answered_query(const char*, std::uint32_t, std::int32_t* firmware,
                             std::int32_t* loader, std::int32_t* model, std::uint16_t* terminal,
                             char*) {
    if (!g_back || g_answer.result != 0) {
        return g_back ? g_answer.result : kNoDevice;
    }
    *firmware = g_answer.firmware;
    *loader = g_answer.loader;
    *model = 510;
    *terminal = 3;
    return 0;
}

// The last poll of the worker's status reports g_final_status instead of success.
std::int32_t g_final_status = 0;
std::uint32_t status_ending_with(std::int32_t* uploaded, std::int32_t* percent, std::int32_t* phase,
                                 std::int32_t* status) {
    const std::uint32_t result = GetUpgradeStatus(uploaded, percent, phase, status);
    if (result == 0 && *phase == PHASE_FINISHED && g_final_status != 0) {
        *status = g_final_status;
    }
    return result;
}

enum class Outcome { verified, failed, not_confirmed };

// The terminal of a case: one that tells three-part versions (a COM-port terminal with its
// CT-BCS data, firmware 2.3.0 before the download, package 3.19.0), or one that tells BCD
// words only (firmware 3.19 before, package 3.19.5: a BCD word of 3.19 afterwards verifies
// it, so a verdict taken from the word before the download would call it verified).
enum class Terminal { three_part, bcd };

struct Case {
    const char* name;
    Terminal terminal;
    Answer answer;
    std::int32_t final_status;  // a status code that ends the run, or 0
    Outcome outcome;
    std::string version_line;  // after the message; empty: none
    std::string after;         // line 1019
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const std::int32_t kNew = three_part(3, 19, 0);    // the package's firmware
const std::int32_t kOld = three_part(2, 3, 0);     // the terminal's before the download
const std::int32_t kLoader = three_part(1, 0, 0);  // listed in the catalog: not judged
const std::string kNewLine = "\n\n Firmware Version: V 3.19.0 ";

constexpr Terminal k3 = Terminal::three_part;
constexpr Terminal kBcd = Terminal::bcd;
const Case kCases[] = {
    {"both told, the new firmware",
     k3,
     {0, kNew, kLoader},
     0,
     Outcome::verified,
     kNewLine,
     "V 3.19.0  + Loader V 1.0.0 "},
    {"both told, the old firmware",
     k3,
     {0, kOld, kLoader},
     0,
     Outcome::failed,
     "\n\n Firmware Version: V 2.3.0 ",
     "V 2.3.0  + Loader V 1.0.0 "},
    {"only the firmware told: the loader is not this run's",
     k3,
     {0, kNew, -1},
     0,
     Outcome::verified,
     kNewLine,
     "V 3.19.0 "},
    {"only the loader told", k3, {0, -1, kLoader}, 0, Outcome::not_confirmed, "", ""},
    {"a firmware that names no version beside a told loader",
     k3,
     {0, 0xFFFF, kLoader},
     0,
     Outcome::not_confirmed,
     "",
     ""},
    {"a firmware of 0.0.0",
     k3,
     {0, three_part(0, 0, 0), kLoader},
     0,
     Outcome::not_confirmed,
     "",
     ""},
    {"none told", k3, {0, -1, -1}, 0, Outcome::not_confirmed, "", ""},
    {"no answer", k3, {kNoDevice, 0, 0}, 0, Outcome::not_confirmed, "", ""},
    {"an error ended the run, none told", k3, {0, -1, -1}, 16, Outcome::failed, "", ""},
    {"an error ended the run, only the loader told",
     k3,
     {0, -1, kLoader},
     16,
     Outcome::failed,
     "",
     ""},
    {"an error ended the run, both told",
     k3,
     {0, kNew, kLoader},
     16,
     Outcome::failed,
     kNewLine,
     "V 3.19.0  + Loader V 1.0.0 "},
    {"BCD: the firmware told",
     kBcd,
     {0, 0x0319, 0},
     0,
     Outcome::verified,
     "\n\n Firmware Version: V 3.19.0 ",
     "V 3.19.0"},
    {"BCD: a firmware word of 0", kBcd, {0, 0, 0}, 0, Outcome::not_confirmed, "", ""},
    {"BCD: a firmware that is no BCD",
     kBcd,
     {0, 0xFFFF, 0x0100},
     0,
     Outcome::not_confirmed,
     "",
     ""},
    {"BCD: none told", kBcd, {0, -1, -1}, 0, Outcome::not_confirmed, "", ""},
};

// A terminal that tells BCD words only: its product text names no versions and its CT-BCS
// data none that can be read.
std::string bcd_terminal() {
    return std::string(R"({"road": "com", "serial": ")") + kSerial +
           R"(", "product": "ZEPHA VELT 510 vita", "product_id": "0x1302",)"
           R"( "bcd_device": "0x0319", "com_port": 3, "manufacturer_data": "FPZEPHAST 5101.00 ",)"
           R"( "dfu_mode": {"road": "driver", "flash_size": 4096, "restart_after_ms": 4000000000}})";
}

class ReadBackTest : public WizardFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadBackTest, TheResultSaysOnlyWhatTheTerminalTold) {
    const Case& c = GetParam();
    // When the terminal answers: at the end of the run, or only at the first recheck.
    for (const bool back_at_end : {true, false}) {
        SCOPED_TRACE(back_at_end ? "back at the end of the run" : "back at the first recheck");
        host = std::make_unique<TestHost>();
        // The simulated terminal stays away after its restart: only the answers above count.
        if (c.terminal == Terminal::three_part) {
            activate(com_terminal("0x1302", R"(, "restart_after_ms": 4000000000)"));
            make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}},
                         com_catalog());
        } else {
            activate(bcd_terminal());
            TestCatalog catalog;
            catalog.firmware_versions = {"3.19"};
            catalog.loader_versions = {"0.0"};
            make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.5", "1.0.0", "3.19"}}, catalog);
        }
        g_answer = c.answer;
        g_back = back_at_end;
        g_final_status = c.final_status;
        start_dialog();
        dlg->set_version_query(&answered_query);
        dlg->set_upgrade_status(&status_ending_with);
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        EXPECT_EQ(received(), payload_bytes("fw.dfu"));
        EXPECT_EQ(dlg->last_error(), static_cast<std::uint32_t>(c.final_status));
        g_back = true;
        // The rechecks, as long as the dialog waits for the terminal (at most two).
        for (int recheck = 0; recheck < 3 && host->timer_running(TIMER_RECHECK); ++recheck) {
            ASSERT_LT(recheck, 2) << "a third recheck";
            host->fire_timer(TIMER_RECHECK);
        }
        EXPECT_FALSE(host->timer_running(TIMER_RECHECK));

        // A run an error ended waits for no recheck: what is not told at its end is not told.
        const bool told_at_all = back_at_end || c.final_status == 0;
        const std::string line = told_at_all ? c.version_line : "";
        const std::string message = host->control(res::kMainMessage).text;
        const std::string after = host->control(res::kFirmwareAfter).text;
        const bool finish =
            host->control(res::kFinish).visible && host->control(res::kFinish).enabled;
        const bool told_159 =
            !host->boxes().empty() && host->boxes().back().text == en(text::kNoFirmwareVersion);
        switch (c.outcome) {
            case Outcome::verified:
                EXPECT_EQ(escaped(message), escaped(std::string(kRunSucceeded) + line));
                EXPECT_TRUE(finish);
                break;
            case Outcome::failed:
                EXPECT_EQ(escaped(message), escaped(std::string(kRunFailed) + line));
                EXPECT_FALSE(finish);
                break;
            case Outcome::not_confirmed:
                EXPECT_EQ(message, kRunNotConfirmed);
                EXPECT_FALSE(finish);
                EXPECT_TRUE(told_159) << "no word that the version could not be read";
                break;
        }
        EXPECT_EQ(after, told_at_all ? c.after : "");
        // The firmware from before the download is never told as what the terminal runs
        // unless the terminal itself said so.
        const bool bcd = c.terminal == Terminal::bcd;
        const char* before = bcd ? "3.19" : "2.3";
        if (c.answer.firmware != (bcd ? 0x0319 : kOld)) {
            EXPECT_EQ(message.find(before), std::string::npos) << message;
            EXPECT_EQ(after.find(before), std::string::npos) << after;
        }
        // Done, unless a failed run, its versions untold, still waits for an arrival notice.
        const bool waits = c.final_status != 0 && (!back_at_end || c.version_line.empty());
        EXPECT_EQ(dlg->run_state(), waits ? RUN_DOWNLOADED : RUN_IDLE);
        EXPECT_FALSE(dlg->busy());
        dlg.reset();
    }
}

// A run that installs a loader (the catalog does not list the terminal's 1.0.0, the package
// brings 1.4.0 in a bootloader image before its firmware) is judged by the loader too: a
// loader the terminal does not tell leaves the run not confirmed, at whichever part.
class InstalledLoaderTest : public WizardFixture {
  protected:
    // The terminal's last download was the package's firmware image, its second part.
    bool received_last_firmware() const { return received() == payload_bytes("fw.dfu"); }
};

TEST_F(InstalledLoaderTest, ALoaderNotToldIsNotConfirmed) {
    struct LoaderCase {
        const char* name;
        Answer answer;
        Outcome outcome;
    };
    const LoaderCase cases[] = {
        {"the new loader told", {0, kNew, three_part(1, 4, 0)}, Outcome::verified},
        {"the old loader told", {0, kNew, kLoader}, Outcome::failed},
        {"no loader told", {0, kNew, -1}, Outcome::not_confirmed},
        {"a loader that names no version", {0, kNew, 0xFFFF}, Outcome::not_confirmed},
    };
    for (const LoaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(com_terminal());
        TestCatalog catalog = com_catalog();
        catalog.loader_versions = {"0.9.0"};
        make_package("fw.ppu",
                     {{"boot.dfu", "Bootloader", "2.3.0", "1.4.0", "2.3"},
                      {"fw.dfu", "Firmware", "3.19.0", "1.4.0", "3.19"}},
                     catalog);
        g_back = true;
        g_final_status = 0;
        start_dialog();
        dlg->set_version_query(&answered_query);
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        for (int part = 0; part < 2; ++part) {
            SCOPED_TRACE("part " + std::to_string(part + 1));
            // After the bootloader image: its firmware is the old one, its loader the new.
            g_answer = part == 0 ? Answer{0, kOld, three_part(1, 4, 0)} : c.answer;
            ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
            next();
            ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
            ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
            deliver_notices();
            for (int recheck = 0; recheck < 2 && host->timer_running(TIMER_RECHECK); ++recheck) {
                host->fire_timer(TIMER_RECHECK);
            }
            if (!dlg->result_shown() || dlg->parts_remaining() == 0) {
                break;
            }
        }
        const std::string message = host->control(res::kMainMessage).text;
        const bool finish =
            host->control(res::kFinish).visible && host->control(res::kFinish).enabled;
        switch (c.outcome) {
            case Outcome::verified:
                EXPECT_TRUE(received_last_firmware()) << "the firmware part did not run";
                EXPECT_EQ(escaped(message), escaped(std::string(kRunSucceeded) + kNewLine));
                EXPECT_TRUE(finish);
                break;
            case Outcome::failed:
                EXPECT_TRUE(received_last_firmware()) << "the firmware part did not run";
                EXPECT_EQ(escaped(message), escaped(std::string(kRunFailed) + kNewLine));
                EXPECT_FALSE(finish);
                break;
            case Outcome::not_confirmed:
                EXPECT_EQ(message, kRunNotConfirmed);
                EXPECT_FALSE(finish);
                EXPECT_EQ(host->control(res::kFirmwareAfter).text.find("1.0.0"), std::string::npos);
                break;
        }
        dlg.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ReadBackTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                             std::string name;
                             for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                                 const bool word = std::isalnum(static_cast<unsigned char>(*p));
                                 if (word) {
                                     name += *p;
                                 } else if (!name.empty() && name.back() != '_') {
                                     name += '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
}  // namespace wiztest
