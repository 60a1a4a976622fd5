// The console wizard through whole runs on the simulated PC: it waits for a slow terminal as
// long as the worker runs, and what it prints of a package cannot drive the user's terminal.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "app/exit_codes.h"
#include "app/pavo_upgrade_app.h"
#include "console/console_host.h"
#include "console/console_wizard.h"
#include "pavo/sim/sim.h"
#include "resources/resource_ids.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;
using namespace std::chrono_literals;

class ConsoleRunTest : public WizardFixture {
  protected:
    // The whole console run; its transcript in `transcript`.
    int run_console(const std::string& package, std::chrono::milliseconds run_limit) {
        ConsoleArguments arguments;
        arguments.serial = kSerial;
        arguments.package = package;
        arguments.yes = true;
        arguments.run_limit = run_limit;
        std::ostringstream out;
        CPavoUpgradeApp app;
        const int result = run_console_wizard(app, arguments, out, false);
        transcript = out.str();
        return result;
    }

    std::string transcript;
};

// The waits the library asked for, in platform milliseconds: all of them, and those of
// length `ms`.
std::uint64_t wait_sum(std::uint32_t ms = 0) {
    std::uint64_t sum = 0;
    for (const pavo::sim::WaitRecord& wait : pavo::sim::wait_log()) {
        if (ms == 0 || wait.ms == ms) {
            sum += wait.ms;
        }
    }
    return sum;
}

// A terminal as slow as the library's limits allow: after every block it asks for as long as
// keeps the busy waits within the hour, its manifestation takes the longest poll wait, and it
// restarts just before the library would give up on it. The console's limit is set to the
// half hour it once gave a whole run, in the simulator's time: the worker is still
// downloading when that passes, and the console must wait on for the verified end.
TEST_F(ConsoleRunTest, KeepsWaitingForASlowTerminalAndEndsVerified) {
    make_package("FW.ppu", {{"FW.dfu", "Firmware"}}, com_catalog());
    const std::size_t blocks = (payload_bytes("FW.dfu").size() + 1023) / 1024;
    const auto busy_poll_ms = static_cast<std::uint32_t>(
        std::min<std::size_t>(PAVO_MAX_BUSY_SUM_MS / blocks - 1, PAVO_MAX_POLL_WAIT_MS - 1));
    constexpr double kScale = 0.0005;
    activate(com_terminal("0x1302", R"(, "restart_after_ms": 590000, "dfu": {"busy_poll_ms": )" +
                                        std::to_string(busy_poll_ms) +
                                        R"(, "manifest_poll_ms": 899990})"),
             kScale);
    pavo::sim::clear_wait_log();

    const auto old_limit = std::chrono::duration_cast<std::chrono::milliseconds>(30min * kScale);
    EXPECT_EQ(run_console("FW.ppu", old_limit), 0) << transcript;
    EXPECT_NE(transcript.find("finished and verified."), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("did not end in time"), std::string::npos) << transcript;
    EXPECT_EQ(received(), payload_bytes("FW.dfu"));

    const std::uint64_t busy = wait_sum(busy_poll_ms + 1);
    EXPECT_GT(busy, std::uint64_t{30 * 60 * 1000}) << "busy waits of the run";
    EXPECT_LE(busy, std::uint64_t{PAVO_MAX_BUSY_SUM_MS}) << "busy waits of the run";
    // Every wait of this run lies within what the console allows a run of its own accord.
    const std::uint64_t all = wait_sum();
    EXPECT_LE(all, static_cast<std::uint64_t>(kLongestWorkerWaits.count())) << "all waits";
    EXPECT_GT(kConsoleRunLimit, kLongestWorkerWaits);
    EXPECT_EQ(ConsoleArguments{}.run_limit, kConsoleRunLimit);
}

// A terminal that comes back from its restart only after the worker has stopped waiting for
// it: the dialog waits on with its rechecks, and the console, its limit long passed, waits
// with it for the verified end.
TEST_F(ConsoleRunTest, KeepsWaitingWhileTheDialogWaitsForTheTerminal) {
    make_package("FW.ppu", {{"FW.dfu", "Firmware"}}, com_catalog());
    activate(com_terminal("0x1302", R"(, "restart_after_ms": 2000000)"));
    EXPECT_EQ(run_console("FW.ppu", 1ms), 0) << transcript;
    EXPECT_NE(transcript.find("finished and verified."), std::string::npos) << transcript;
    EXPECT_EQ(received(), payload_bytes("FW.dfu"));
}

// A member name with an escape sequence and a line break, as a hostile or broken package
// could carry it: the transcript shows it escaped, and no control byte reaches the output.
TEST_F(ConsoleRunTest, ShowsPackageTextsWithControlCharactersEscaped) {
    activate(com_terminal());
    make_package("PLAIN.ppu", {{"FW.dfu", "Firmware"}}, com_catalog());
    const std::string catalog =
        "{\"Catalog version\": \"2\", \"PPU Header version\": \"1\","
        " \"DFU files have PPU header\": true,"
        " \"Overview\": {\"Company\": \"Test maker\", \"Subject\": \"Test\\u001b[5m package\"},"
        " \"Terminal information\": {\"Terminal type\": \"510\","
        " \"Bootloader supported versions\": [{\"Version\": \"1.0.0\"}],"
        " \"Firmware supported versions\": [{\"Version\": \"2.3.0\"}]},"
        " \"File list\": [{\"File name\": \"FW\\u001b[2J\\nforged.dfu\","
        " \"Subject\": \"FW\\u001b]0;title\\u0007\", \"Type\": \"Firmware\"}]}";
    Bytes package;
    std::string error;
    ASSERT_TRUE(BuildPpuPackage(catalog, {{"FW\x1b[2J\nforged.dfu", image_bytes("FW.dfu")}},
                                pkgtest::ContentKey(), "FW.ppu", pkgtest::SigningKey().privatePem,
                                &package, &error))
        << error;
    pkgtest::WriteFile((dir / "FW.ppu").string(), package);

    EXPECT_EQ(run_console("FW.ppu", kConsoleRunLimit), 0) << transcript;
    EXPECT_NE(transcript.find("  Download file: FW\\x1b[2J\\nforged.dfu\n"), std::string::npos)
        << transcript;
    const auto control = std::find_if(transcript.begin(), transcript.end(), [](char c) {
        return c != '\n' && static_cast<unsigned char>(c) < 0x20;
    });
    EXPECT_EQ(control, transcript.end())
        << "a control byte at offset " << (control - transcript.begin()) << ":\n"
        << transcript;
    EXPECT_EQ(transcript.find("\nforged"), std::string::npos) << transcript;
}

// The reason a package is refused goes to the error output with the file's name: a name
// with control characters is written escaped there too.
TEST_F(ConsoleRunTest, WritesARefusedPackageNameEscapedToTheErrorOutput) {
    activate(com_terminal());
    const std::string name = "FW\x1b[2J\nforged.ppu";
    pkgtest::WriteText((dir / name).string(), "not a package");
    ::testing::internal::CaptureStderr();
    const int result = run_console(name, kConsoleRunLimit);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, kExitPackageRefused) << transcript;
    EXPECT_NE(errors.find("FW\\x1b[2J\\nforged.ppu: The file is too short"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos) << errors;
    EXPECT_EQ(transcript.find('\x1b'), std::string::npos) << transcript;
}

// The console host's own lines: a text from the terminal or the package is escaped, the
// wizard's own multi-line messages print one line per text line, indented under the first.
TEST(ConsoleHostLines, EscapeControlCharactersOfTheTextsTheyShow) {
    std::ostringstream out;
    ConsoleHost host(out, ConsoleHost::Options{});
    host.set_text(res::kProductInfo, "VELT\x1b[31m 510\x9b");
    host.set_text(res::kFileName, "FW\x1b[2J\nforged.dfu");
    host.show(res::kMainMessage, true);
    host.set_text(res::kMainMessage, "First line\nsecond\x1b[0m line");
    EXPECT_EQ(out.str(),
              "  Terminal: VELT\\x1b[31m 510\\x9b\n"
              "  Download file: FW\\x1b[2J\\nforged.dfu\n"
              "> First line\n"
              "  second\\x1b[0m line\n");
}

// A message box of several lines: its title line carries the first, every further line of
// the text a line of its own two blanks in; blank lines and trailing blanks go.
TEST(ConsoleHostLines, AMultiLineBoxPrintsOneLinePerTextLine) {
    std::ostringstream out;
    ConsoleHost host(out, ConsoleHost::Options{});
    MessageBoxRequest request;
    request.caption = "Upgrade";
    request.text = "It failed! \n\n Firmware Version: V 5.2.14\r\nCall the service.";
    request.icon = MessageIcon::Error;
    host.message_box(request);
    EXPECT_EQ(out.str(),
              "\n"
              "[Error: Upgrade] It failed!\n"
              "   Firmware Version: V 5.2.14\n"
              "  Call the service.\n"
              "  -> OK\n");
}

}  // namespace
}  // namespace wiztest
