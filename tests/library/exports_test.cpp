// The exports' argument checks, the status record and the device-change notices, on a
// simulated PC without terminals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PavoDFUUpgrade.h"
#include "dfu/dfu_file.h"
#include "interface/library_state.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/sim.h"

namespace pp = pavo::platform;
namespace lib = pavo::library;

namespace {

// The library as loaded into a process: attach on set-up, detach on tear-down.
class Exports : public ::testing::Test {
  protected:
    // Simulation first, then attach: the library starts up on a simulated PC with no terminal, so
    // every call that reaches a device search finds none.
    void SetUp() override {
        pavo::sim::activate_empty(0.001);
        lib::library_attach();
    }
    // Detach must close every handle that attach or a test opened, the arrival and removal events
    // included, so a leak in any test fails here.
    void TearDown() override {
        lib::library_detach();
        EXPECT_EQ(pp::open_handle_count(), 0u);
    }
};

// Builds a file-kind member that holds the caller's pointer, so the vector behind `data` must
// outlive the member.
PpuMember member(std::uint8_t* data, std::uint32_t size) {
    PpuMember m{};
    m.kind = PPU_KIND_FILE;
    m.data = data;
    m.size = size;
    return m;
}

// A valid DFU file: 32 payload bytes, suffix for vendor 0x2F3A, product 0x1302.
std::vector<std::uint8_t> valid_image(std::uint16_t vendor = 0x2F3A) {
    // 48 bytes: 32 payload bytes of 0xA5, then 12 suffix bytes at 32..43, then 4 CRC bytes at
    // 44..47.
    std::vector<std::uint8_t> file(48, 0xA5);
    // Only suffix bytes 4 and 5 vary, taking the vendor low byte first, so valid_image(0x1234)
    // differs from the default there and gets a CRC of its own.
    std::uint8_t suffix[12] = {0x30,
                               0x05,
                               0x02,
                               0x13,
                               static_cast<std::uint8_t>(vendor),
                               static_cast<std::uint8_t>(vendor >> 8),
                               0x10,
                               0x01,
                               0x55,
                               0x46,
                               0x44,
                               16};
    std::copy(std::begin(suffix), std::end(suffix), file.begin() + 32);
    // The CRC covers bytes 0..43, everything but the CRC field itself, starting from kCrcPreset.
    std::uint32_t crc = pavo::dfu::crc_update(pavo::dfu::kCrcPreset, file.data(), 44);
    // Stored low byte first: byte 44 holds crc & 0xFF and byte 47 holds crc >> 24.
    for (int i = 0; i < 4; ++i) {
        file[44 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return file;
}

}  // namespace

// Starting from -1, all four outputs must be overwritten with 0 and the call must return 0.
TEST_F(Exports, StatusIsZeroRightAfterLoad) {
    std::int32_t v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(GetUpgradeStatus(&v[0], &v[1], &v[2], &v[3]), 0u);
    for (std::int32_t value : v) {
        EXPECT_EQ(value, 0);
    }
}

// Uploaded bytes accumulate, 2048 + 100 = 2148, while percent, phase and code keep the last value
// set.
TEST_F(Exports, StatusSnapshotShowsTheLastWrites) {
    lib::status_set_phase(PHASE_DOWNLOADING);
    lib::status_set_percent(40);
    lib::status_add_uploaded(2048);
    lib::status_add_uploaded(100);
    lib::status_set_code(PIN_WRONG);
    std::int32_t uploaded = 0, percent = 0, phase = 0, code = 0;
    GetUpgradeStatus(&uploaded, &percent, &phase, &code);
    EXPECT_EQ(uploaded, 2148);
    EXPECT_EQ(percent, 40);
    EXPECT_EQ(phase, PHASE_DOWNLOADING);
    EXPECT_EQ(code, PIN_WRONG);
    // status_zero clears all four fields, so their OR is 0.
    lib::status_zero();
    GetUpgradeStatus(&uploaded, &percent, &phase, &code);
    EXPECT_EQ(uploaded | percent | phase | code, 0);
}

// Run under ThreadSanitizer, this proves that reads and writes of the record share a lock.
TEST_F(Exports, StatusCanBeReadWhileTheWorkerWrites) {
    // The writer cycles percent through 0..99 and phase through 0..4, so a torn or out-of-range
    // read trips the assertions below.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::int32_t i = 0; !stop.load(); i = (i + 1) % 100) {
            lib::status_set_percent(i);
            lib::status_set_phase(i % 5);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        std::int32_t uploaded, percent, phase, code;
        GetUpgradeStatus(&uploaded, &percent, &phase, &code);
        ASSERT_GE(percent, 0);
        ASSERT_LT(percent, 100);
        ASSERT_LT(phase, 5);
    }
    stop = true;
    writer.join();
}

// Each case resets both events first, so a notice from an earlier case cannot make a later one
// pass. Only an arrival of device type 5 sets the arrival event, and only a remove-complete of
// type 5 sets the removal event.
TEST_F(Exports, ConfigurationChangeSignalsOnlyDeviceInterfaceArrivalAndRemoval) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::uint32_t device_type;
        bool arrival;
        bool removal;
    } cases[] = {
        {"arrival of a device interface", PAVO_DBT_DEVICEARRIVAL, 5, true, false},
        {"removal of a device interface", PAVO_DBT_DEVICEREMOVECOMPLETE, 5, false, true},
        {"arrival of a port", PAVO_DBT_DEVICEARRIVAL, 3, false, false},
        {"removal of a port", PAVO_DBT_DEVICEREMOVECOMPLETE, 3, false, false},
        {"query remove", PAVO_DBT_DEVICEQUERYREMOVE, 5, false, false},
        {"device node change", 0x0007, 5, false, false},
    };
    for (const Case& c : cases) {
        pp::reset_event(lib::arrival_event());
        pp::reset_event(lib::removal_event());
        PavoDeviceBroadcastHeader header{sizeof header, c.device_type, 0};
        EXPECT_EQ(ConfigurationChange(c.code, &header), 0u) << c.name;
        EXPECT_EQ(pp::event_is_set(lib::arrival_event()), c.arrival) << c.name;
        EXPECT_EQ(pp::event_is_set(lib::removal_event()), c.removal) << c.name;
    }
    // A null header returns 0 and leaves the arrival event unset.
    EXPECT_EQ(ConfigurationChange(PAVO_DBT_DEVICEARRIVAL, nullptr), 0u);
    EXPECT_FALSE(pp::event_is_set(lib::arrival_event()));
}

// A zero-timeout wait does not clear the event: two waits in a row both see it signaled.
TEST_F(Exports, NoticesStayUntilTheWorkerResetsThem) {
    PavoDeviceBroadcastHeader header{sizeof header, PAVO_DBT_DEVTYP_DEVICEINTERFACE, 0};
    ConfigurationChange(PAVO_DBT_DEVICEARRIVAL, &header);
    EXPECT_EQ(pp::wait_for(lib::arrival_event(), 0), pp::WaitResult::signaled);
    EXPECT_EQ(pp::wait_for(lib::arrival_event(), 0), pp::WaitResult::signaled);
}

// Not a fixture, so it attaches and detaches itself. After detach both events are kNoHandle, yet
// notices and the status query still return 0 and open no handle.
TEST(LibraryLifetime, LateNoticesAfterUnloadDoNothing) {
    pavo::sim::activate_empty(0.001);
    lib::library_attach();
    EXPECT_NE(lib::arrival_event(), pp::kNoHandle);
    lib::library_detach();
    EXPECT_EQ(lib::arrival_event(), pp::kNoHandle);
    EXPECT_EQ(lib::removal_event(), pp::kNoHandle);
    PavoDeviceBroadcastHeader header{sizeof header, PAVO_DBT_DEVTYP_DEVICEINTERFACE, 0};
    EXPECT_EQ(ConfigurationChange(PAVO_DBT_DEVICEARRIVAL, &header), 0u);
    EXPECT_EQ(ConfigurationChange(PAVO_DBT_DEVICEREMOVECOMPLETE, &header), 0u);
    std::int32_t v[4] = {7, 7, 7, 7};
    EXPECT_EQ(GetUpgradeStatus(&v[0], &v[1], &v[2], &v[3]), 0u);
    EXPECT_EQ(pp::open_handle_count(), 0u);
}

// The order of checks shows here. A serial length of 17, or a null serial, gives UPG_E_MEMORY even
// with an empty image, so the serial is checked first. Then come image size 0, size 0xFFFFFFFF,
// null data, CRC and vendor. Only a valid image reaches the device search, which on this empty PC
// gives UPG_E_NO_DEVICE for serial length 16 and 0.
TEST_F(Exports, StartArgumentsAndImageAreCheckedBeforeAnyDevice) {
    std::vector<std::uint8_t> good = valid_image();
    std::vector<std::uint8_t> other_vendor = valid_image(0x1234);
    std::vector<std::uint8_t> bad_crc = good;
    // Flipping payload byte 3 leaves the suffix intact, so only the CRC check can fail.
    bad_crc[3] ^= 0xFF;
    PpuMember good_member = member(good.data(), static_cast<std::uint32_t>(good.size()));
    PpuMember empty = member(good.data(), 0);
    PpuMember minus_one = member(good.data(), 0xFFFFFFFFu);
    PpuMember no_data = member(nullptr, 48);
    PpuMember crc = member(bad_crc.data(), 48);
    PpuMember vendor = member(other_vendor.data(), 48);
    const char* serial = "ABCD1234EFGH5678";

    struct Case {
        const char* name;
        const char* serial;
        std::uint32_t length;
        const PpuMember* image;
        std::uint32_t expected;
    } cases[] = {
        {"serial length 17", serial, 17, &good_member, UPG_E_MEMORY},
        {"no serial", nullptr, 16, &good_member, UPG_E_MEMORY},
        {"serial length 17 wins over a bad image", serial, 17, &empty, UPG_E_MEMORY},
        {"image length 0", serial, 16, &empty, 1006},
        {"image length -1", serial, 16, &minus_one, 87},
        {"image without data", serial, 16, &no_data, 87},
        {"image CRC", serial, 16, &crc, UPG_E_FILE_CRC},
        {"image vendor", serial, 16, &vendor, UPG_E_VENDOR_ID},
        {"valid image, length 16, no terminal", serial, 16, &good_member, UPG_E_NO_DEVICE},
        {"valid image, length 0, no terminal", serial, 0, &good_member, UPG_E_NO_DEVICE},
    };
    for (const Case& c : cases) {
        // Each case starts from last error 0.
        pp::set_last_error(0);
        EXPECT_EQ(PavoDeviceFirmwareUpgrade(c.serial, c.length, c.image, nullptr), c.expected)
            << c.name;
    }
}

// A serial length of 17, or a null serial, fails with UPG_E_MEMORY before any connection. Lengths
// 16 and 0 get as far as connecting, which fails with UPG_E_CONNECT here.
TEST_F(Exports, QueriesCheckTheirArguments) {
    std::uint32_t attributes = 0;
    EXPECT_EQ(GetDFUAttributes("ABCD1234EFGH5678", 17, &attributes), UPG_E_MEMORY);
    EXPECT_EQ(GetDFUAttributes(nullptr, 16, &attributes), UPG_E_MEMORY);
    EXPECT_EQ(GetDFUAttributes("ABCD1234EFGH5678", 16, &attributes), UPG_E_CONNECT);
    EXPECT_EQ(GetDFUAttributes("ABCD1234EFGH5678", 0, &attributes), UPG_E_CONNECT);

    std::int32_t fw = 0, loader = 0, model = 0;
    std::uint16_t number = 0;
    char data[PAVO_MANUFACTURER_DATA_SIZE] = {};
    EXPECT_EQ(GetwBCDDeviceFWVersion("ABCD1234EFGH5678", 16, &fw, &loader, &model, nullptr, data),
              UINT32_MAX);
    EXPECT_EQ(GetwBCDDeviceFWVersion(nullptr, 16, nullptr, &loader, &model, &number, data),
              UINT32_MAX);  // output pointers are checked first
    EXPECT_EQ(GetwBCDDeviceFWVersion(nullptr, 16, &fw, &loader, &model, &number, data),
              UPG_E_MEMORY);
    EXPECT_EQ(GetwBCDDeviceFWVersion("ABCD1234EFGH5678", 17, &fw, &loader, &model, &number, data),
              UPG_E_MEMORY);
    EXPECT_EQ(GetwBCDDeviceFWVersion("ABCD1234EFGH5678", 16, &fw, &loader, &model, &number, data),
              UPG_E_CONNECT);
}

// With both count pointers and null buffers the call returns 0 and reports 1 for each count on an
// empty PC. Leaving out either count pointer returns 487.
TEST_F(Exports, ListOnAnEmptyPc) {
    std::uint32_t products = 0, serials = 0;
    EXPECT_EQ(ListVELTDevices(nullptr, &products, nullptr, &serials), 0u);
    EXPECT_EQ(products, 1u);
    EXPECT_EQ(serials, 1u);
    EXPECT_EQ(ListVELTDevices(nullptr, nullptr, nullptr, &serials), 487u);
    EXPECT_EQ(ListVELTDevices(nullptr, &products, nullptr, nullptr), 487u);
}
