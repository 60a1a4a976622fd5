// Whole upgrades through PavoDFUUpgrade.dll itself (linked by its import library, as the
// wizard is) on the simulated PC of a scenario file: the platform DLL loads libpavo_sim.dll
// at run time for PAVO_PLATFORM=sim, and the COM-port terminal answers through the
// simulated ctvelt32.dll. The verdict is read from the simulator's C control API, found in
// the loaded simulator by GetProcAddress: the bytes each terminal received.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu_file.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/windows_face.h"
#include "pavo/sim/control.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A call of the simulator's control API, from the simulator the platform DLL loaded.
template <typename Fn>
Fn control_call(const char* name) {
    HMODULE simulator = GetModuleHandleW(L"libpavo_sim.dll");
    if (simulator == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(simulator, name)));
}

// What terminal `index` received in its last download.
Bytes received_by(std::size_t index) {
    auto received =
        control_call<decltype(&pavo_sim_terminal_received)>("pavo_sim_terminal_received");
    if (received == nullptr) {
        ADD_FAILURE() << "the simulator's control API is not in the process";
        return {};
    }
    Bytes bytes(received(index, nullptr, 0));
    received(index, bytes.data(), bytes.size());
    return bytes;
}

// Every device notice goes to the library, as the wizard forwards them.
void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

Status status_now() {
    Status s;
    EXPECT_EQ(GetUpgradeStatus(&s.uploaded, &s.percent, &s.phase, &s.code), 0u);
    return s;
}

class DllUpgrade : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::string_view guid :
             {pavo::platform::kMakerInterfaceClass, pavo::platform::kSmartCardReaderInterfaceClass,
              pavo::platform::kUsbDeviceInterfaceClass}) {
            pavo::platform::Handle registration = pavo::platform::kNoHandle;
            ASSERT_EQ(
                pavo::platform::register_device_notifications(guid, forward, nullptr, registration),
                0u);
            registrations_.push_back(registration);
        }
    }
    void TearDown() override {
        for (pavo::platform::Handle registration : registrations_) {
            pavo::platform::close_handle(registration);
        }
    }

  private:
    std::vector<pavo::platform::Handle> registrations_;
};

TEST_F(DllUpgrade, EachTerminalGetsThePayloadAndTheRunEndsFinished) {
    struct Case {
        const char* serial;
        std::size_t index;  // in the scenario
        bool backup;
    } cases[] = {
        {"ABCD1234EFGH5678", 0, true},   // the maker's driver, PIN after two notices
        {"1A2B3C4D5E6F7081", 1, false},  // COM port 3 through the simulated ctvelt32.dll
    };
    const std::filesystem::path backup_file =
        std::filesystem::temp_directory_path() /
        ("pavo-dll-upgrade-" + std::to_string(GetCurrentProcessId()) + ".bak");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        Bytes image = pavo_test::independent_dfu_file(20000);
        PpuMember member{};
        member.kind = PPU_KIND_FILE;
        member.data = image.data();
        member.size = static_cast<std::uint32_t>(image.size());
        const std::string backup = backup_file.string();
        ASSERT_EQ(
            PavoDeviceFirmwareUpgrade(c.serial, 16, &member, c.backup ? backup.c_str() : nullptr),
            0u);

        // A guard against a run that never ends, not a measure of speed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Status end = status_now();
        while (!PAVO_STATUS_IS_FINAL(end.phase, end.code) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            end = status_now();
        }
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        EXPECT_EQ(end.percent, 100);
        EXPECT_EQ(received_by(c.index), Bytes(image.begin(), image.end() - 16))
            << "the terminal must get the payload only";
        if (c.backup) {
            // The old flash (5000 bytes) and its 16-byte suffix.
            EXPECT_EQ(end.uploaded, 5000);
            std::error_code error;
            EXPECT_EQ(std::filesystem::file_size(backup_file, error), 5016u) << error.message();
            std::filesystem::remove(backup_file, error);
        }
    }
}

// The backup path is the caller's text in the system's ANSI code page, as the wizard hands
// it over: one upgrade of the maker's-driver terminal per case, each with a backup named by
// the caller's bytes, in a folder of its own. `file` is the name that must appear (empty:
// none may), `result` what the start must answer.
struct AnsiCase {
    const char* what;
    std::string name;   // the caller's bytes after the folder
    std::wstring file;  // the file's name as Windows shows it
    std::uint32_t result;
    std::string subfolder = {};        // made first; the caller's bytes, without separator
    std::wstring subfolder_name = {};  // as Windows shows it
};

class DllAnsiBackup : public DllUpgrade {
  protected:
    void run(const AnsiCase& c) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                             ("pavo-ansi-" + std::to_string(GetCurrentProcessId()));
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        ASSERT_TRUE(std::filesystem::create_directories(folder, error)) << error.message();
        // The folder is plain ASCII, the same bytes in every ANSI code page.
        std::string bytes;
        for (wchar_t unit : folder.wstring() + L"\\") {
            ASSERT_LT(unit, 0x80);
            bytes += static_cast<char>(unit);
        }
        std::filesystem::path listed = folder;
        if (!c.subfolder.empty()) {
            listed /= c.subfolder_name;
            ASSERT_TRUE(std::filesystem::create_directory(listed, error)) << error.message();
            bytes += c.subfolder + "\\";
        }
        bytes += c.name;

        Bytes image = pavo_test::independent_dfu_file(20000);
        PpuMember member{};
        member.kind = PPU_KIND_FILE;
        member.data = image.data();
        member.size = static_cast<std::uint32_t>(image.size());
        ASSERT_EQ(PavoDeviceFirmwareUpgrade("ABCD1234EFGH5678", 16, &member, bytes.c_str()),
                  c.result)
            << "backup path bytes: " << bytes;
        if (c.result == 0) {
            // A guard against a run that never ends, not a measure of speed.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            Status end = status_now();
            while (!PAVO_STATUS_IS_FINAL(end.phase, end.code) &&
                   std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                end = status_now();
            }
            EXPECT_EQ(end.code, 0);
            EXPECT_EQ(end.phase, PHASE_FINISHED);
        }
        std::vector<std::wstring> names;
        for (const auto& entry : std::filesystem::directory_iterator(listed)) {
            names.push_back(entry.path().filename().wstring());
        }
        if (c.file.empty()) {
            EXPECT_TRUE(names.empty()) << "a file was created for a text that names none";
        } else {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(names[0], c.file) << "the backup must have the caller's name";
            EXPECT_GT(std::filesystem::file_size(listed / c.file, error), 16u);
        }
        std::filesystem::remove_all(folder, error);
    }
};

// Windows-1252, the ANSI code page of English, German and French Windows.
TEST_F(DllAnsiBackup, Cp1252TextsNameTheFileTheCallerMeant) {
    ASSERT_EQ(GetACP(), 1252u) << "run with a Western European locale";
    const std::size_t folder_length = (std::filesystem::temp_directory_path() /
                                       ("pavo-ansi-" + std::to_string(GetCurrentProcessId())))
                                          .wstring()
                                          .size() +
                                      1;
    const AnsiCase cases[] = {
        {"a in cp1252 (0xE4)", "Sicherung_M\xE4rz.bak", L"Sicherung_M\u00E4rz.bak", 0},
        {"bytes that are also UTF-8 are still cp1252", "Sicherung_M\xC3\xA4rz.bak",
         L"Sicherung_M\u00C3\u00A4rz.bak", 0},
        {"261 characters", std::string(261 - folder_length - 4, 'x') + ".bak", L"", UPG_E_HOST},
    };
    for (const AnsiCase& c : cases) {
        run(c);
    }
}

// Windows-932 (Japanese), whose characters take one or two bytes: the limit of 260 counts
// characters, and a lead byte without its trail byte is no text at all.
TEST_F(DllAnsiBackup, Cp932LimitCountsCharactersAndBrokenTextsAreRefused) {
    ASSERT_EQ(GetACP(), 932u) << "run with LC_ALL=ja_JP.UTF-8";
    // 60 and 70 characters of two bytes each (HIRAGANA LETTER A): about 170 characters in
    // about 300 bytes. Each name stays within the 255 bytes a Linux file name may have in
    // UTF-8, which is what Wine stores.
    std::string folder_name, file_name;
    std::wstring folder_wide, file_wide;
    for (int i = 0; i < 60; ++i) {
        folder_name += "\x82\xA0";
        folder_wide += L'\u3042';
    }
    for (int i = 0; i < 70; ++i) {
        file_name += "\x82\xA0";
        file_wide += L'\u3042';
    }
    const AnsiCase cases[] = {
        {"under 260 characters in over 260 bytes", file_name + ".bak", file_wide + L".bak", 0,
         folder_name, folder_wide},
        {"a lead byte without its trail byte", "Sicherung\x82", L"", ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const AnsiCase& c : cases) {
        run(c);
    }
}

}  // namespace
