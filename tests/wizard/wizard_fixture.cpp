/*
 * Builds the setting each wizard test runs in. SetUp makes a temporary working directory with a
 * test content key and trust anchor, and points the library at them through environment variables.
 * make_package signs packages into that directory, and activate loads a simulated PC. start_dialog
 * creates the dialog on the recording host and registers for the simulated PC's device notices;
 * on_notice queues them under mutex_ and deliver_notices later hands them to the dialog on the
 * test's thread. poll_in_step_with_worker shares a WaitStep with the simulator's wait hook, and
 * TearDown opens that step before it destroys the dialog and host.
 */
#include "wizard_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PavoDFUUpgrade.h"
#include "pavo/platform/notifications.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"

namespace wiztest {

using namespace pavo::wizard;

namespace {

#ifndef _WIN32
// ctest runs these programs side by side on the same serial numbers: each process keeps its
// terminal locks in a folder of its own.
struct OwnLockFolder {
    // Stays empty when mkdtemp fails; then PAVO_LOCK_DIR is left as it was.
    std::filesystem::path folder;
    OwnLockFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "velt-locks-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, which is why the name is built in a
        // writable std::string and passed by data().
        if (::mkdtemp(name.data()) != nullptr) {
            folder = name;
            ::setenv("PAVO_LOCK_DIR", name.c_str(), 1);
        }
    }
    // Errors are swallowed through the error_code overload, so a failing removal at program exit
    // cannot throw out of a destructor.
    ~OwnLockFolder() {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
};
// A namespace-scope object is constructed before main, so the variable is set before any test
// starts a terminal, and the folder lives until the process ends.
const OwnLockFolder g_own_lock_folder;
#endif

// Builds a JSON array of version objects; for example {"2.3", "1.0"} gives [{"Version": "2.3"},
// {"Version": "1.0"}], and an empty vector gives [].
std::string version_list(const std::vector<std::string>& versions) {
    std::string list = "[";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::string("{\"Version\": \"") + versions[i] + "\"}";
    }
    return list + "]";
}

// Private to its owner (0600), as a key file must be.
void write_text(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the permissions
    // below apply to a complete file.
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// The terminal always carries kSerial; `extra` is pasted just before the closing brace, so it must
// begin with a comma.
std::string driver_terminal(const std::string& product, const std::string& extra) {
    return std::string(R"({"road": "driver", "serial": ")") + kSerial + R"(", "product": ")" +
           product +
           R"(", "bcd_device": "0x0203", "pin_replies": ["69 41", "63 C2", "90 00"],)"
           R"( "flash_size": 4096)" +
           extra + "}";
}

// `dfu_mode_extra` lands inside the nested dfu_mode object, before its closing brace, so it must
// also start with a comma.
std::string com_terminal(const std::string& product_id, const std::string& dfu_mode_extra) {
    // CT-BCS data of a mobile terminal of the first maker: firmware 2.3.0, loader 1.0.0.
    return std::string(R"({"road": "com", "serial": ")") + kSerial + R"(", "product": ")" +
           kComProduct + R"(", "product_id": ")" + product_id +
           R"(", "bcd_device": "0x0203", "com_port": 3,)"
           R"( "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                002003000         00001001000000",)"
           R"( "pin_replies": ["69 41", "63 C2", "90 00"],)"
           R"( "dfu_mode": {"road": "driver", "flash_size": 4096)" +
           dfu_mode_extra + "}}";
}

TestCatalog com_catalog() {
    TestCatalog catalog;
    catalog.firmware_versions = {"2.3.0"};
    catalog.loader_versions = {"1.0.0"};
    return catalog;
}

// Copies the loaded text into a std::string so it can be compared directly with recorded host
// texts.
std::string en(int id) {
    return std::string(pavo::wizard::load_text(id, pavo::wizard::kLanguageOffsetEnglish));
}

// A failed lookup is recorded as a test failure but still returns the untouched,
// default-constructed received bytes.
Bytes received() {
    pavo::sim::TerminalInfo info;
    EXPECT_TRUE(pavo::sim::terminal_info(kSerial, info));
    return info.received;
}

// Only line feeds are rewritten; for example "a\nb" becomes the four characters a, \, n, b. Every
// other character, including a backslash, is kept.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

TestCatalog versioned_catalog() {
    TestCatalog catalog;
    catalog.firmware_versions = {"5.2.14"};
    catalog.loader_versions = {"1.3.0"};
    return catalog;
}

// Loads a private one-terminal scenario, so it must run before the test activates its own
// scenario, which this call would replace.
bool query_reports_versions() {
    std::string error;
    const std::string scenario =
        std::string(R"({"format": 1, "terminals": [)") + driver_terminal("VELT 510 vita") + "]}";
    if (!pavo::sim::activate_scenario_text(scenario, &error)) {
        return false;
    }
    std::int32_t firmware = 0;
    std::int32_t loader = 0;
    std::int32_t model = 0;
    std::uint16_t number = 0;
    char data[130] = {};
    const std::uint32_t result =
        GetwBCDDeviceFWVersion(kSerial, 16, &firmware, &loader, &model, &number, data);
    // Leaves the simulator empty again, whatever the query returned.
    pavo::sim::activate_empty();
    // 0x0203 is the bcd_device that driver_terminal gives its terminal, so a match shows the query
    // reads the simulated value.
    return result == 0 && firmware == 0x0203;
}

// Reads the file that make_package's external tool wrote for this image name.
Bytes WizardFixture::image_bytes(const std::string& name) const {
    return pkgtest::ReadFile((dir / (name + ".dfu.out")).string());
}

void WizardFixture::on_notice(void* context, std::uint32_t event,
                              const PavoDeviceBroadcastHeader* data) {
    auto* self = static_cast<WizardFixture*>(context);
    // The record is value-initialised, so any part the sender did not fill stays zero.
    Notice notice{event, {}};
    if (data != nullptr) {
        // Copies the header's own stated size, capped at the record's size; a longer notice is cut
        // off rather than overflowing the record.
        std::memcpy(&notice.record, data, std::min<std::size_t>(data->size, sizeof notice.record));
    }
    // The lock is needed because notices may arrive while pump reads the queue on the test's
    // thread.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->notices_.push_back(notice);
}

void WizardFixture::SetUp() {
    // mkdtemp fills in the XXXXXX of this stack buffer, and dir takes the final name.
    char pattern[] = "/tmp/pavo-wizard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The old directory is saved first so TearDown can return to it; packages are then written and
    // found by bare file name in dir.
    old_dir = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The key files live inside dir, so TearDown removes them together with the packages.
    write_text(dir / "content.key", pkgtest::ContentKeyHex(pkgtest::ContentKey()) + "\n");
    write_text(dir / "anchor.pem", pkgtest::SigningKey().publicPem);
    setenv("PAVO_CONTENT_KEY_FILE", (dir / "content.key").c_str(), 1);
    setenv("PAVO_TRUST_ANCHOR_FILE", (dir / "anchor.pem").c_str(), 1);
    setenv("LC_ALL", "C", 1);
    // Terminals on COM ports need the simulated CT-API library; a path given from outside
    // wins.
    setenv("PAVO_CTAPI_LIBRARY", SIM_CTAPI_PATH, 0);
    // The host is created here, but the dialog only in start_dialog, so a test can activate a
    // scenario and build packages first.
    host = std::make_unique<TestHost>();
}

void WizardFixture::poll_in_step_with_worker() {
    if (step_) {
        // Releasing up to UINT64_MAX frees every worker still held by the earlier step before that
        // step is replaced.
        release_waits(UINT64_MAX);  // a test that steps again lets the earlier waits go
    }
    step_ = std::make_shared<WaitStep>();
    // Records the thread calling this as the polling thread; the hook below never holds waits made
    // on it.
    step_->dialog_thread = std::this_thread::get_id();
    // The hook captures the step by shared_ptr, so a hook still running after TearDown reset step_
    // keeps the mutex and condition alive.
    pavo::sim::set_wait_hook([step = step_](const pavo::sim::WaitRecord&) {
        // The dialog's own library calls (the start's hand-over, version queries) run on
        // the thread that polls: holding them would hold the polling itself.
        if (std::this_thread::get_id() == step->dialog_thread) {
            return;
        }
        std::unique_lock<std::mutex> lock(step->mutex);
        // Numbers waits as they begin: the first wait gets 1, the next 2. A wait continues once
        // released reaches its number, once open is set, or after five seconds.
        const std::uint64_t number = ++step->begun;
        // A guard against a test that stopped polling, not a measure of speed.
        step->changed.wait_for(lock, std::chrono::seconds(5),
                               [&] { return step->open || step->released >= number; });
    });
}

// Returns 0 when no lock step is active, so pump's release_waits(0) is then harmless.
std::uint64_t WizardFixture::waits_begun() const {
    if (!step_) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(step_->mutex);
    return step_->begun;
}

void WizardFixture::release_waits(std::uint64_t up_to) {
    if (!step_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(step_->mutex);
        // std::max keeps released monotonic, so a late call with a smaller bound never holds back
        // waits that were already let go.
        step_->released = std::max(step_->released, up_to);
    }
    // Notified after the lock is dropped; every waiting worker rechecks its own number against
    // released.
    step_->changed.notify_all();
}

void WizardFixture::TearDown() {
    if (step_) {
        // The hook is removed first, so no new wait enters the step while it is being opened.
        pavo::sim::set_wait_hook({});
        {
            std::lock_guard<std::mutex> lock(step_->mutex);
            // open lets every held and future wait of this step through regardless of numbering,
            // so no worker is still blocked when the dialog and host are destroyed below.
            step_->open = true;
        }
        step_->changed.notify_all();
        step_.reset();
    }
    // The dialog goes before the host because the dialog was constructed with a reference to the
    // host.
    dlg.reset();
    host.reset();
    registrations_.clear();
    // Clears the simulated PC, so the next test starts with no terminals from this one.
    pavo::sim::activate_empty();
    // Returns to the old directory before removing dir, so the process is not left in a deleted
    // working directory.
    std::filesystem::current_path(old_dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void WizardFixture::activate(const std::string& terminals, double time_scale) {
    std::string error;
    // std::to_string writes six decimals, so the default 0.001 appears as 0.001000, which is still
    // valid JSON.
    const std::string text = R"({"format": 1, "time_scale": )" + std::to_string(time_scale) +
                             R"(, "terminals": [)" + terminals + "]}";
    ASSERT_TRUE(pavo::sim::activate_scenario_text(text, &error)) << error;
}

std::string WizardFixture::make_package(const std::string& file_name,
                                        const std::vector<TestImage>& images,
                                        const TestCatalog& catalog) {
    std::string list;
    std::vector<PpuBuildImage> build;
    for (const TestImage& image : images) {
        const std::filesystem::path payload = dir / (image.name + ".payload");
        // Each image gets a 3000-byte payload of one repeated byte value, written under a name
        // derived from the image.
        write_text(payload, std::string(3000, static_cast<char>(0x5A)));
        const std::filesystem::path out = dir / (image.name + ".dfu.out");
        std::string command = std::string(PPU_TOOL_PATH) + " image --header " + image.header;
        // Structured headers take the image's own firmware and loader versions; any other header
        // kind passes bcd_device as the firmware with a fixed loader 1.0.
        if (image.header == "structured") {
            command += " --firmware " + image.firmware + " --loader " + image.loader;
        } else {
            command += " --firmware " + image.bcd_device + " --loader 1.0";
        }
        if (!image.vendor.empty()) {
            command += " --vendor " + image.vendor;
        }
        command += " --bcd-device " + image.bcd_device + " --product " + image.product + " " +
                   pkgtest::ShellQuote(payload.string()) + " " + pkgtest::ShellQuote(out.string());
        std::string output;
        // EXPECT rather than ASSERT: a tool failure is reported, and the loop goes on to read
        // whatever output file exists.
        EXPECT_EQ(pkgtest::RunCommand(command, &output), 0) << output;
        build.push_back(PpuBuildImage{image.name, pkgtest::ReadFile(out.string())});
        // The first entry is preceded by "\n" and later ones by ",\n"; for images a and b this
        // gives "\n    {a…},\n    {b…}", which keeps the JSON array valid.
        list += std::string(list.empty() ? "\n" : ",\n") + "    {\"File name\": \"" + image.name +
                "\", \"Subject\": \"" + image.name + "\", \"Type\": \"" + image.type + "\"}";
    }
    const std::string text =
        "{\n  \"Catalog version\": \"" + catalog.catalog_version +
        "\",\n  \"PPU Header version\": \"1\",\n"
        "  \"DFU files have PPU header\": true,\n"
        "  \"Overview\": {\"Company\": \"Test maker\", \"Subject\": \"Test package\"},\n"
        "  \"Terminal information\": {\"Terminal type\": \"" +
        catalog.terminal_type +
        "\",\n    \"Bootloader supported versions\": " + version_list(catalog.loader_versions) +
        ",\n    \"Firmware supported versions\": " + version_list(catalog.firmware_versions) +
        "},\n  \"File list\": [" + list + "\n  ]\n}\n";
    Bytes package;
    std::string error;
    // Signs with the test signing key and encrypts with the test content key, the same keys SetUp
    // wrote as the trust anchor and content key file.
    EXPECT_TRUE(BuildPpuPackage(text, build, pkgtest::ContentKey(), file_name,
                                pkgtest::SigningKey().privatePem, &package, &error))
        << error;
    pkgtest::WriteFile((dir / file_name).string(), package);
    // Returns only the file name, which resolves because the working directory is dir.
    return file_name;
}

void WizardFixture::start_dialog() {
    dlg = std::make_unique<CPavoUpgradeDlg>(*host);
    // The lambdas read dlg when they are called, so host callbacks reach the dialog created just
    // above.
    host->on_timer = [this](int id) { dlg->OnTimer(id); };
    host->on_device_change = [this](std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
        dlg->OnDeviceChange(event, header);
    };
    // The simulated PC's notices, as the window would receive them.
    for (const char* guid : {kSmartCardReaderClass, kUsbDeviceClass}) {
        pavo::platform::Handle handle = pavo::platform::kNoHandle;
        ASSERT_EQ(pavo::platform::register_device_notifications(guid, &on_notice, this, handle),
                  0u);
        registrations_.emplace_back(handle);
    }
    // Runs last, so notices raised during initialisation are already queued for deliver_notices.
    dlg->OnInitDialog();
}

bool WizardFixture::select_terminal(const std::string& serial) {
    for (int row = 0; row < host->list_row_count(res::kDeviceList); ++row) {
        // Column 2 of the device list holds the serial number.
        if (host->list_cell(res::kDeviceList, row, 2) == serial) {
            host->user_select_row(res::kDeviceList, row);
            // Calls the dialog's item-changed handler directly after the host records the user's
            // choice, as a real window's notice would.
            dlg->OnLvnItemchangedDevices(true);
            return true;
        }
    }
    return false;
}

void WizardFixture::deliver_notices() {
    for (;;) {
        Notice notice;
        {
            // Pops one notice under the lock but delivers it outside the lock, so notices that
            // arrive during delivery are queued and handled in this same loop.
            std::lock_guard<std::mutex> lock(mutex_);
            if (notices_.empty()) {
                return;
            }
            notice = notices_.front();
            notices_.pop_front();
        }
        // Passes the header inside the copied record, which stays alive for the whole call.
        host->deliver_device_notice(notice.event, &notice.record.header);
    }
}

std::vector<std::string> WizardFixture::box_texts() const {
    std::vector<std::string> texts;
    for (const MessageBoxRequest& box : host->boxes()) {
        texts.push_back(box.text);
    }
    return texts;
}

std::vector<std::string> WizardFixture::main_messages() const {
    std::vector<std::string> messages;
    const std::string prefix = "set_text 1015 ";
    for (const std::string& call : host->calls()) {
        // rfind with position 0 tests whether the recorded call starts with the prefix; the rest
        // of the call is the text shown in control 1015.
        if (call.rfind(prefix, 0) == 0) {
            messages.push_back(call.substr(prefix.size()));
        }
    }
    return messages;
}

}  // namespace wiztest
