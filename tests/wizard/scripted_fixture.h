// The dialog on the recording test host against the scripted library (scripted_library.h):
// a test lists the terminal it wants, scripts each version query's answer and each status
// poll, and fires the dialog's timers itself. Packages are real ones, signed with the test
// key; their images are made by ppu-tool with whatever options a rule needs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "scripted_library.h"
#include "text_file.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {

// A terminal whose list text names no version: identified by the version query.
inline const std::string kBcdProduct = "ZEPHA VELT 510 vita";
// CT-BCS data of a first-maker 510 without a version marker.
inline const std::string kBcdData = "FPZEPHAST 5101.00 ";

// One image of a package made by ppu-tool from `options` (everything before the payload
// and output names), then given `patch` (offset from the end of the file, bytes).
struct ScriptedImage {
    std::string name;
    std::string type;
    std::string options;
    std::size_t patch_from_end = 0;
    Bytes patch;
};

inline ScriptedImage structured(const std::string& name, const std::string& type,
                                const std::string& firmware, const std::string& loader,
                                const std::string& bcd_device = "") {
    std::string options = "--header structured --firmware " + firmware + " --loader " + loader;
    if (!bcd_device.empty()) {
        options += " --bcd-device " + bcd_device;
    }
    ScriptedImage image;
    image.name = name;
    image.type = type;
    image.options = options + " --product 0x1302";
    return image;
}

// The expected texts of every language (tests/wizard_texts/expected_texts.tsv).
inline const texttest::TextFile& expected_texts() {
    static const texttest::TextFile file = texttest::read_text_file(EXPECTED_TEXTS);
    return file;
}

inline std::string expected_text(const std::string& key, int language_offset) {
    return expected_texts().at(key)[texttest::language_index(language_offset)];
}

inline std::string expected_text(int english_id, int language_offset) {
    return expected_text(std::to_string(english_id), language_offset);
}

// What the terminal answers when it is back: its versions and model code.
inline scripted::VersionAnswer answers(std::int32_t firmware, std::int32_t loader,
                                       std::int32_t model = 0) {
    scripted::VersionAnswer answer;
    answer.firmware = firmware;
    answer.loader = loader;
    answer.model = model;
    answer.manufacturer_data = kBcdData;
    return answer;
}

// A version query that fails: the terminal is not there.
inline scripted::VersionAnswer not_there() {
    scripted::VersionAnswer answer;
    answer.result = UPG_E_NO_DEVICE;
    return answer;
}

class ScriptedTest : public WizardFixture {
  protected:
    void SetUp() override {
        WizardFixture::SetUp();
        scripted::reset();
    }
    void TearDown() override {
        WizardFixture::TearDown();
        scripted::reset();
    }

    scripted::Library& lib() { return scripted::library(); }

    // The terminal kSerial, listed with `product`; a BCD terminal answers its version
    // queries with `firmware` and `loader` (BCD words) unless a test scripts otherwise.
    void list_terminal(const std::string& product, std::int32_t firmware = 0x0319,
                       std::int32_t loader = 0x0100) {
        lib().listed = {{product, kSerial}};
        lib().answer = answers(firmware, loader, 510);
    }
    // A versioned terminal answers its version queries as the maker's driver does: no
    // version (0xFFFF), its versions are in its list text.
    void list_versioned_terminal(const std::string& product) {
        lib().listed = {{product, kSerial}};
        lib().answer = answers(0xFFFF, 0xFFFF);
        lib().answer.manufacturer_data.clear();
    }

    std::string make_scripted_package(const std::string& file_name,
                                      const std::vector<ScriptedImage>& images,
                                      const TestCatalog& catalog) {
        std::string list;
        std::vector<PpuBuildImage> build;
        for (const ScriptedImage& image : images) {
            const std::filesystem::path payload = dir / (image.name + ".payload");
            pkgtest::WriteText(payload.string(), std::string(3000, static_cast<char>(0x5A)));
            const std::filesystem::path out = dir / (image.name + ".dfu.out");
            const std::string command = std::string(PPU_TOOL_PATH) + " image " + image.options +
                                        " " + pkgtest::ShellQuote(payload.string()) + " " +
                                        pkgtest::ShellQuote(out.string());
            std::string output;
            EXPECT_EQ(pkgtest::RunCommand(command, &output), 0) << command << "\n" << output;
            Bytes bytes = pkgtest::ReadFile(out.string());
            if (!image.patch.empty() && image.patch_from_end <= bytes.size()) {
                std::copy(image.patch.begin(), image.patch.end(),
                          bytes.end() - static_cast<std::ptrdiff_t>(image.patch_from_end));
            }
            build.push_back(PpuBuildImage{image.name, bytes});
            list += std::string(list.empty() ? "\n" : ",\n") + "    {\"File name\": \"" +
                    image.name + "\", \"Subject\": \"" + image.name + "\", \"Type\": \"" +
                    image.type + "\"}";
        }
        const auto versions = [](const std::vector<std::string>& all) {
            std::string text = "[";
            for (std::size_t i = 0; i < all.size(); ++i) {
                text += (i == 0 ? "" : ", ") + std::string("{\"Version\": \"") + all[i] + "\"}";
            }
            return text + "]";
        };
        const std::string text =
            "{\n  \"Catalog version\": \"" + catalog.catalog_version +
            "\",\n  \"PPU Header version\": \"1\",\n  \"DFU files have PPU header\": true,\n"
            "  \"Overview\": {\"Company\": \"Test maker\", \"Subject\": \"Test package\"},\n"
            "  \"Terminal information\": {\"Terminal type\": \"" +
            catalog.terminal_type +
            "\",\n    \"Bootloader supported versions\": " + versions(catalog.loader_versions) +
            ",\n    \"Firmware supported versions\": " + versions(catalog.firmware_versions) +
            "},\n  \"File list\": [" + list + "\n  ]\n}\n";
        Bytes package;
        std::string error;
        EXPECT_TRUE(BuildPpuPackage(text, build, pkgtest::ContentKey(), file_name,
                                    pkgtest::SigningKey().privatePem, &package, &error))
            << error;
        pkgtest::WriteFile((dir / file_name).string(), package);
        return file_name;
    }

    // Start, terminal, package page, package opened: the backup page for a terminal with
    // upload support, the run otherwise.
    void reach_recovery_or_run() {
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        ASSERT_EQ(dlg->page(), pavo::wizard::PAGE_PACKAGE);
        next();
    }

    // One poll of the status timer with these values.
    void tick(std::int32_t phase, std::int32_t percent = 0, std::int32_t code = 0,
              std::int32_t uploaded = 0) {
        lib().status = {uploaded, percent, phase, code};
        ASSERT_TRUE(host->fire_timer(pavo::wizard::TIMER_STATUS));
    }

    // The worker downloads the whole image and finishes; the version query that follows
    // answers `back`.
    void finish_part(const scripted::VersionAnswer& back) {
        tick(PHASE_DOWNLOADING, 100);
        lib().next_answers.push_back(back);
        tick(PHASE_FINISHED, 100);
    }

    // A device-interface notice about the terminal.
    void notice(std::uint32_t event) {
        PavoDeviceInterfaceNotice record{};
        record.header.size = sizeof record;
        record.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
        std::memcpy(record.class_guid, pavo::wizard::kUsbDeviceClass,
                    std::strlen(pavo::wizard::kUsbDeviceClass));
        const std::string path = R"(\\?\usb#vid_2f3a&pid_1302#)" + std::string(kSerial) +
                                 "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        path.copy(record.device_path, sizeof record.device_path - 1);
        dlg->OnDeviceChange(event, &record.header);
    }

    std::string text_of(int id) const { return host->control(id).text; }
};

}  // namespace wiztest
