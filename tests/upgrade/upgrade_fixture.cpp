/*
 * Provides the shared fixture for the upgrade tests. It prepares a temporary folder and attaches
 * the library for each test, and it builds firmware images that carry a DFU suffix and CRC.
 * activate loads a simulated scenario, registers for device notifications on three interface
 * classes and records each distinct status seen at simulated waits. start hands an image to
 * PavoDeviceFirmwareUpgrade, and finish polls until the status is final, then waits for the worker
 * threads to end. TearDown then checks that no handle or CT-API channel remains open.
 */
#include "upgrade_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#ifdef _WIN32
#include <process.h>
#endif

#include "dfu/dfu_file.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/notifications.h"
#include "pavo/sim/ct.h"

namespace pavo::test {
namespace {

// Serialises appends to history_, because the wait hook runs on whichever thread is waiting,
// including worker threads.
std::mutex g_history_mutex;

// Sets an environment variable the caller has not set.
int set_default(const char* name, const char* value) {
    // Returns 0 without a change when the variable already exists. The explicit check is needed
    // because _putenv_s always overwrites.
    if (std::getenv(name) != nullptr) {
        return 0;
    }
#ifdef _WIN32
    return _putenv_s(name, value);
#else
    return setenv(name, value, 0);
#endif
}

// The CT-API library is loaded once per process, on first use: name the simulated one
// before any test runs, unless the caller chose another.
[[maybe_unused]] const int kLibraryChosen = set_default("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE);

// A new, empty folder of this run's own.
std::filesystem::path make_temp_dir() {
#ifdef _WIN32
    // The Windows C runtime has no mkdtemp: the process number and a count make the name.
    static std::atomic<unsigned> count{0};
    // create_directory returns false when the name already exists, so the count is raised until a
    // new name is free.
    for (;;) {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() /
            ("pavo-upgrade-" + std::to_string(_getpid()) + "-" + std::to_string(count++));
        if (std::filesystem::create_directory(dir)) {
            return dir;
        }
    }
#else
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/pavo-upgrade-XXXXXX";
    return mkdtemp(pattern);
#endif
}

// Adapts the notification callback to ConfigurationChange and ignores the context pointer, which
// activate passes as nullptr.
void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

}  // namespace

// Takes a snapshot of all four status fields in one GetUpgradeStatus call.
Status status_now() {
    Status s;
    GetUpgradeStatus(&s.uploaded, &s.percent, &s.phase, &s.code);
    return s;
}

// The image is payload_size bytes followed by 16 suffix bytes. Payload byte i is (i × 31 + 7) &
// 0xFF, for example 7, 38, 69 for i = 0, 1, 2.
Bytes make_image(std::size_t payload_size, std::uint16_t product, std::uint16_t version) {
    Bytes image(payload_size + 16);
    for (std::size_t i = 0; i < payload_size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    }
    if (payload_size >= 4) {
        // Header word 0x00000005: generation 0 (legacy), layout 0.
        image[0] = 0x05;
        image[1] = image[2] = image[3] = 0;
    }
    // The version is stored low byte first at offsets 224 and 225, so only payloads of at least
    // 226 bytes carry it.
    if (payload_size >= 226) {
        image[224] = static_cast<std::uint8_t>(version);
        image[225] = static_cast<std::uint8_t>(version >> 8);
    }
    std::uint8_t* s = image.data() + payload_size;
    const std::uint8_t fields[12] = {0x01,
                                     0x05,
                                     static_cast<std::uint8_t>(product),
                                     static_cast<std::uint8_t>(product >> 8),
                                     0x3A,
                                     0x2F,
                                     0x10,
                                     0x01,
                                     'U',
                                     'F',
                                     'D',
                                     16};
    std::copy(std::begin(fields), std::end(fields), s);
    // The CRC covers the payload and the first 12 suffix bytes, and is stored in the last four
    // bytes with the low byte first.
    std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), payload_size + 12);
    for (int i = 0; i < 4; ++i) {
        s[12 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

// Each test gets a new folder, so backup paths made with temp never collide with other runs.
void UpgradeFixture::SetUp() {
    dir_ = make_temp_dir();
    library::library_attach();
}

// The hook is cleared first because it captures this and appends to history_. Workers must then
// end within 30 s before the registrations are closed and the library detached. Only after that
// can the handle and channel counts be required to be zero.
void UpgradeFixture::TearDown() {
    sim::set_wait_hook({});
    EXPECT_TRUE(dfu::wait_for_workers(std::chrono::seconds(30))) << "a worker still runs";
    for (platform::Handle registration : registrations_) {
        platform::close_handle(registration);
    }
    library::library_detach();
    EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
    EXPECT_EQ(sim::ct_open_channels(), 0u) << "a CT-API channel was left open";
    std::filesystem::remove_all(dir_);
}

// terminals is a comma-separated list of JSON objects placed inside the array. Every call adds
// three registrations, which stay open until TearDown.
void UpgradeFixture::activate(const std::string& terminals, double time_scale) {
    std::string error;
    std::string text = R"({"format": 1, "time_scale": )" + std::to_string(time_scale) +
                       R"(, "terminals": [)" + terminals + "]}";
    ASSERT_TRUE(sim::activate_scenario_text(text, &error)) << error;
    // The wizard listens on the classes its terminals appear in.
    for (std::string_view guid :
         {platform::kMakerInterfaceClass, platform::kSmartCardReaderInterfaceClass,
          platform::kUsbDeviceInterfaceClass}) {
        platform::Handle registration = platform::kNoHandle;
        ASSERT_EQ(platform::register_device_notifications(guid, forward, nullptr, registration),
                  0u);
        registrations_.push_back(registration);
    }
    // A status is appended only when one of phase, code, percent or uploaded differs from the last
    // entry, so a long run keeps one entry per change.
    sim::set_wait_hook([this](const sim::WaitRecord&) {
        Status s = status_now();
        std::lock_guard lock(g_history_mutex);
        if (history_.empty() || history_.back().phase != s.phase ||
            history_.back().code != s.code || history_.back().percent != s.percent ||
            history_.back().uploaded != s.uploaded) {
            history_.push_back(s);
        }
    });
}

std::uint32_t UpgradeFixture::start(const std::string& serial, const Bytes& image,
                                    const std::string& backup) {
    // The image is copied into the fixture so that member_.data stays valid while the worker reads
    // it after start returns.
    image_ = image;
    member_ = PpuMember{};
    member_.kind = PPU_KIND_FILE;
    member_.data = image_.data();
    member_.size = static_cast<std::uint32_t>(image_.size());
    // The serial is placed in a zero-filled 17-byte buffer and at most 16 characters are copied. A
    // shorter serial is padded with zeros and a longer one is cut to 16.
    char buffer[17] = {};
    serial.copy(buffer, 16);
    return PavoDeviceFirmwareUpgrade(buffer, 16, &member_,
                                     backup.empty() ? nullptr : backup.c_str());
}

// A run whose status never becomes final stops being polled after 60 s, and the status is returned
// as it then stands.
Status UpgradeFixture::finish() {
    // A guard against a run that never ends, not a measure of speed.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Status s = status_now();
    while (!PAVO_STATUS_IS_FINAL(s.phase, s.code) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s = status_now();
    }
    // The status becomes final before the worker has fully let go. Waiting for the workers here
    // means request logs and files are complete when the caller inspects them.
    EXPECT_TRUE(dfu::wait_for_workers(std::chrono::seconds(30)));
    return status_now();
}

// A missing file yields empty Bytes, because the stream fails to open and the iterator range is
// empty.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Drops the 16-byte suffix that make_image appends, so the image must be at least 16 bytes long.
Bytes payload_of(const Bytes& image) {
    return Bytes(image.begin(), image.end() - 16);
}

}  // namespace pavo::test
