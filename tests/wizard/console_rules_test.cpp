// The console wizard's verdicts for a script: which exit status each way of not upgrading
// gives, what it leaves of a backup file, and its wait for a terminal plugged in just
// before the start.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>

#include "app/exit_codes.h"
#include "app/pavo_upgrade_app.h"
#include "console/console_wizard.h"
#include "pavo/result_codes.h"
#include "pavo/sim/sim.h"
#include "pavo/win_errors.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// The console's output, kept, with one action run the first time it holds `trigger`: a
// moment of the run that a test can act at without waiting for any time to pass.
class TriggerBuffer : public std::streambuf {
  public:
    TriggerBuffer(std::string trigger, std::function<void()> action)
        : trigger_(std::move(trigger)), action_(std::move(action)) {}
    const std::string& text() const { return text_; }

  protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            text_ += static_cast<char>(c);
            check();
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text_.append(s, static_cast<std::size_t>(n));
        check();
        return n;
    }

  private:
    void check() {
        if (action_ && text_.find(trigger_) != std::string::npos) {
            auto action = std::move(action_);
            action_ = nullptr;
            action();
        }
    }
    std::string trigger_;
    std::function<void()> action_;
    std::string text_;
};

// The welcome box: the first question, shown once the terminal list has been filled.
constexpr const char* kWelcomeShown = "[Question: ";

class ConsoleRulesTest : public WizardFixture {
  protected:
    ConsoleOutcome run_console(const std::string& package, const std::string& backup = "",
                               std::function<void()> at_welcome = nullptr) {
        ConsoleArguments arguments;
        arguments.serial = kSerial;
        arguments.package = package;
        arguments.chain = chain;
        arguments.backup = backup;
        arguments.yes = true;
        TriggerBuffer buffer(kWelcomeShown, std::move(at_welcome));
        std::ostream out(&buffer);
        CPavoUpgradeApp app;
        const ConsoleOutcome outcome = run_console_wizard_outcome(app, arguments, out, false);
        transcript = buffer.text();
        return outcome;
    }
    std::string transcript;
    std::string chain;  // run this chain file instead of a package
};

// What a start that the library refused means for a script.
TEST(ConsoleExitCodes, ARefusedStartIsThePackagesOrTheBackupFilesFault) {
    struct Case {
        std::uint32_t start_result;
        int without_backup;
        int with_backup;
    };
    const Case cases[] = {
        {UPG_E_PRODUCT, kExitPackageRefused, kExitPackageRefused},
        {UPG_E_VERSION_UNSUPPORTED, kExitPackageRefused, kExitPackageRefused},
        {UPG_E_CATALOG_VERSION, kExitPackageRefused, kExitPackageRefused},
        {UPG_E_FIRMWARE_FORMAT, kExitPackageRefused, kExitPackageRefused},
        {UPG_E_VENDOR_ID, kExitPackageRefused, kExitPackageRefused},
        {UPG_E_FILE_CRC, kExitPackageRefused, kExitPackageRefused},
        {PAVO_ERROR_FILE_EXISTS, kExitNotUpgraded, kExitBackupFile},
        {PAVO_ERROR_PATH_NOT_FOUND, kExitNotUpgraded, kExitBackupFile},
        {PAVO_ERROR_ACCESS_DENIED, kExitNotUpgraded, kExitBackupFile},
        {0, kExitNotUpgraded, kExitNotUpgraded},
        {UPG_E_CONNECT, kExitNotUpgraded, kExitNotUpgraded},
        {UPG_E_LOADER_MODE, kExitNotUpgraded, kExitNotUpgraded},
        {UPG_E_NO_UPLOAD, kExitNotUpgraded, kExitNotUpgraded},
        {UPG_E_REMOVED, kExitNotUpgraded, kExitNotUpgraded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start_result);
        EXPECT_EQ(NotVerifiedExitCode(c.start_result, false), c.without_backup);
        EXPECT_EQ(NotVerifiedExitCode(c.start_result, true), c.with_backup);
    }
}

// The same through whole console runs: each way of not upgrading ends with its status.
TEST_F(ConsoleRulesTest, EachRefusalEndsWithItsExitStatus) {
    // An image whose DFU suffix CRC is wrong: the library refuses it (UPG_E_FILE_CRC).
    activate(com_terminal());
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    {
        Bytes image = image_bytes("FW.dfu");
        image[100] ^= 0xFF;
        Bytes package;
        std::string error;
        const std::string catalog =
            "{\"Catalog version\": \"2\", \"Terminal information\": {\"Terminal type\": "
            "\"510\", \"Bootloader supported versions\": [{\"Version\": \"1.0.0\"}], "
            "\"Firmware supported versions\": [{\"Version\": \"2.3.0\"}]}, \"File list\": "
            "[{\"File name\": \"FW.dfu\", \"Type\": \"Firmware\"}]}";
        ASSERT_TRUE(BuildPpuPackage(catalog, {{"FW.dfu", image}}, pkgtest::ContentKey(), "CRC.ppu",
                                    pkgtest::SigningKey().privatePem, &package, &error))
            << error;
        pkgtest::WriteFile((dir / "CRC.ppu").string(), package);
    }
    ConsoleOutcome outcome = run_console("CRC.ppu");
    EXPECT_EQ(outcome.exitCode, kExitPackageRefused) << outcome.message << "\n" << transcript;
    EXPECT_TRUE(received().empty());

    // An image of another vendor: the start goes back to the package page.
    TestImage other{"zz.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"};
    other.vendor = "0x1234";
    make_package("VENDOR.ppu", {other}, com_catalog());
    outcome = run_console("VENDOR.ppu");
    EXPECT_EQ(outcome.exitCode, kExitPackageRefused) << outcome.message << "\n" << transcript;
    EXPECT_TRUE(received().empty());
}

// A chain whose first package does not fit the terminal: opening it at the first Next
// leads back to the package page before any start, which the console cannot mend.
TEST_F(ConsoleRulesTest, ARunRefusedBackToThePackagePageIsARefusedPackage) {
    activate(com_terminal());
    TestCatalog for520 = com_catalog();
    for520.terminal_type = "520";
    make_package("OTHER.ppu", {{"o.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, for520);
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    std::ofstream(dir / "PavoUpgrade.ini") << "OTHER";
    chain = "PavoUpgrade.ini";
    const ConsoleOutcome outcome = run_console("");
    EXPECT_EQ(outcome.exitCode, kExitPackageRefused) << outcome.message << "\n" << transcript;
    EXPECT_TRUE(received().empty());
}

// A backup file that appears after the console looked (another program made it, or a
// second run): the backup page refuses it and the run ends as the backup file's fault,
// with that file left as it was.
TEST_F(ConsoleRulesTest, ABackupFileThatExistsEndsWithTheBackupStatus) {
    activate(com_terminal());
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    const std::filesystem::path backup = dir / "old.bak";
    const ConsoleOutcome outcome = run_console(
        "FW.ppu", "old.bak", [&] { std::ofstream(backup, std::ios::binary) << "keep me"; });
    EXPECT_EQ(outcome.exitCode, kExitBackupFile) << outcome.message << "\n" << transcript;
    EXPECT_TRUE(received().empty());
    std::ifstream in(backup, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// The library made the backup file and the terminal left the bus before the worker took
// over: the start fails (the terminal was removed), and the empty file it left is removed
// so that the retry can name it again. The terminal is pulled at the first wait of the
// library once the file exists: while its removal watch starts.
TEST_F(ConsoleRulesTest, AnEmptyBackupLeftByAFailedStartIsRemoved) {
    activate(driver_terminal(kVersioned));
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    const std::filesystem::path backup = dir / "new.bak";
    bool pulled = false;
    pavo::sim::set_wait_hook([&](const pavo::sim::WaitRecord&) {
        if (!pulled && std::filesystem::exists(backup)) {
            pulled = true;
            EXPECT_EQ(std::filesystem::file_size(backup), 0u);
            EXPECT_TRUE(pavo::sim::set_terminal_present(kSerial, false));
        }
    });
    const ConsoleOutcome outcome = run_console("FW.ppu", "new.bak");
    pavo::sim::set_wait_hook(nullptr);
    EXPECT_TRUE(pulled) << transcript;
    EXPECT_EQ(outcome.exitCode, kExitNotUpgraded) << transcript;
    EXPECT_FALSE(std::filesystem::exists(backup)) << outcome.message << "\n" << transcript;
    EXPECT_TRUE(received().empty());
}

// The same after a run whose worker failed once the file was made: nothing read back, so
// nothing is kept.
TEST_F(ConsoleRulesTest, AnEmptyBackupLeftByAFailedRunIsRemoved) {
    activate(driver_terminal(
        kVersioned,
        R"(, "faults": [{"op": "upload", "action": "error", "error": 31, "times": 0}])"));
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    const ConsoleOutcome outcome = run_console("FW.ppu", "new.bak");
    EXPECT_EQ(outcome.exitCode, kExitNotUpgraded) << transcript;
    EXPECT_NE(transcript.find("Upload: 0 byte"), std::string::npos) << transcript;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.bak")) << outcome.message << "\n" << transcript;
}

// A terminal plugged in just before the start reaches the list only after the wizard filled
// it: the console waits for it instead of calling it absent. It arrives when the first
// start box is shown, after the list was read and before the console looks for the serial.
TEST_F(ConsoleRulesTest, ATerminalPluggedInJustBeforeTheStartIsWaitedFor) {
    activate(com_terminal("0x1302", ""));
    ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, false));
    make_package("FW.ppu", {{"FW.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    const ConsoleOutcome outcome = run_console(
        "FW.ppu", "", [] { EXPECT_TRUE(pavo::sim::set_terminal_present(kSerial, true)); });
    EXPECT_EQ(outcome.exitCode, kExitVerified) << outcome.message << "\n" << transcript;
    EXPECT_EQ(received(), payload_bytes("FW.dfu"));
}

}  // namespace
}  // namespace wiztest
