// The names the PC gives its devices, written and read back: the literal strings here are
// what a Windows PC shows, so a change of form in one place shows up against them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/windows_face.h"

namespace pp = pavo::platform;

namespace {

// ---- forms written ----

TEST(WindowsFace, DevicePathHasTheVendorProductInstanceAndLowerCaseClass) {
    // The vendor is always 2f3a, the product four lower-case hex digits, the instance is taken as
    // given and the class GUID is lower case in braces.
    EXPECT_EQ(pp::usb_device_path(0xDF55, "LNXBKD0000000001", pp::kMakerInterfaceClass),
              "\\\\?\\usb#vid_2f3a&pid_df55#LNXBKD0000000001#"
              "{3f9c61d2-7a45-4e1b-9d08-52c4e7a1b36f}");
    EXPECT_EQ(pp::usb_device_path(0x1302, "1-1", pp::kUsbDeviceInterfaceClass),
              "\\\\?\\usb#vid_2f3a&pid_1302#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

TEST(WindowsFace, HardwareIdsAreTwoStringsWithRevisionFirst) {
    const std::string ids = pp::usb_hardware_ids(0x1302, 0x0204);
    // The explicit length 52 keeps the embedded NUL: a 30-character id with its revision, the NUL,
    // then the 21-character id without it.
    EXPECT_EQ(ids, std::string("USB\\VID_2F3A&PID_1302&REV_0204\0USB\\VID_2F3A&PID_1302", 52));
}

TEST(WindowsFace, DriverKeysCarryTheClassInLowerCaseAndFourDigits) {
    // The instance is padded to four digits (7 gives 0007); 12345 is longer and is kept whole.
    EXPECT_EQ(pp::driver_key(pp::kNetworkAdapterSetupClass, pp::driver_instance(7)),
              "{4d36e972-e325-11ce-bfc1-08002be10318}\\0007");
    EXPECT_EQ(pp::driver_key(pp::kPortsSetupClass, pp::driver_instance(101)),
              "{4d36e978-e325-11ce-bfc1-08002be10318}\\0101");
    EXPECT_EQ(pp::driver_instance(12345), "12345");
    EXPECT_EQ(pp::stored_class(pp::kMakerInterfaceClass), "{3f9c61d2-7a45-4e1b-9d08-52c4e7a1b36f}");
}

TEST(WindowsFace, RegistryKeysOfANetworkAdapter) {
    // The GUID's mixed letter case is matched literally here; the checks further down compare
    // names regardless of case.
    EXPECT_EQ(pp::network_adapter_key("0007"),
              "SYSTEM\\CurrentControlSet\\Control\\Class\\"
              "{4D36E972-E325-11CE-BFC1-08002bE10318}\\0007");
    EXPECT_EQ(pp::tcpip_interface_key("{ID}"),
              "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{ID}");
    // The value goes as hex into the last group, after a fixed first group.
    EXPECT_EQ(pp::made_up_interface_id(0x2A), "{2F3A0000-0000-0000-0000-00000000002A}");
}

TEST(WindowsFace, ComFriendlyNameNeverLetsTheProductNameThePort) {
    struct Case {
        const char* product;
        std::uint16_t port;
        const char* name;
    };
    // A product name containing "com" in any case, or an empty one, gives way to the generic name,
    // because reading back finds the first "com".
    const Case cases[] = {
        {"VELT 510 vita", 3, "VELT 510 vita (COM3)"},
        {"", 12, "VELT USB Serial Port (COM12)"},
        // "Comfort" would be read as the port's "com": the product gives way.
        {"Comfort 500", 5, "VELT USB Serial Port (COM5)"},
        {"Telecom 2", 65535, "VELT USB Serial Port (COM65535)"},
    };
    for (const Case& c : cases) {
        const std::string name = pp::com_friendly_name(c.product, c.port);
        EXPECT_EQ(name, c.name);
        // Reading the name back must give the same port, including the highest 16-bit one.
        EXPECT_EQ(pp::com_port_from_friendly_name(name), c.port) << name;
    }
}

// ---- reading back ----

TEST(WindowsFace, ComPortIsTheFirstDigitsAfterTheFirstCom) {
    struct Case {
        const char* name;
        std::uint32_t port;
    };
    // "Telecom adapter 2 (COM3)" gives 2: the first "com" lies inside "Telecom" and the first
    // digits after it are 2. A number above 65535, or 0, gives 0, the same as no port.
    const Case cases[] = {
        {"VELT USB Serial Port (COM12)", 12},
        {"port (com7)", 7},
        {"Telecom adapter 2 (COM3)", 2},
        {"COM port without a number", 0},
        {"no port here", 0},
        {"(COM65535)", 65535},
        {"(COM65536)", 0},  // beyond a terminal number: no other port instead
        {"(COM0)", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pp::com_port_from_friendly_name(c.name), c.port) << c.name;
    }
}

TEST(WindowsFace, SerialInAPathIsSixteenHexDigitsAfterVendorAndProduct) {
    // The serial comes back in lower case; a non-hex character, fifteen digits or another vendor
    // gives none.
    EXPECT_EQ(pp::serial_from_device_path(
                  "\\\\?\\USB#VID_2F3A&PID_1302#ABCDEF0123456789#{a5dcbf10-6530-11d2}"),
              "abcdef0123456789");
    EXPECT_FALSE(pp::serial_from_device_path("\\\\?\\usb#vid_2f3a&pid_1302#ABCDEF012345678G#x"));
    EXPECT_FALSE(pp::serial_from_device_path("\\\\?\\usb#vid_2f3a&pid_1302#ABCDEF012345678"));
    EXPECT_FALSE(pp::serial_from_device_path("\\\\?\\usb#vid_1234&pid_1302#ABCDEF0123456789#x"));
}

TEST(WindowsFace, InstanceOfAPathLiesBetweenTheHashesAfterTheVendor) {
    // The instance runs from the '#' after the product to the next '#' or to the end.
    EXPECT_EQ(pp::device_path_instance("\\\\?\\usb#vid_2f3a&pid_df55#5&2a3b&0&1#{guid}"),
              "5&2a3b&0&1");
    EXPECT_EQ(pp::device_path_instance("\\\\?\\USB#VID_2F3A&PID_DF55#SERIAL"), "SERIAL");
    EXPECT_FALSE(pp::device_path_instance("\\\\?\\usb#vid_2f3a&pid_df55"));
    EXPECT_FALSE(pp::device_path_instance("\\\\?\\usb#vid_1234&pid_df55#x#y"));
    EXPECT_EQ(pp::maker_vendor_in_path("\\\\?\\USB#VID_2F3A&PID_DF55"), 8u);
}

TEST(WindowsFace, OnlyTheFirstHardwareIdNamesTheMaker) {
    EXPECT_TRUE(pp::is_maker_hardware_id(pp::usb_hardware_ids(0x1302, 0x0100)));
    EXPECT_TRUE(pp::is_maker_hardware_id("usb\\vid_2f3a&pid_1302"));
    // Length 25 keeps both strings: only the first is checked, so the maker's vendor in the second
    // does not count.
    EXPECT_FALSE(pp::is_maker_hardware_id(std::string("USB\\VID_1234\0USB\\VID_2F3A", 25)));
}

TEST(WindowsFace, ProductOfAHardwareIdComesFromItsFirstString) {
    struct Case {
        std::string hardware_ids;
        std::optional<std::uint16_t> product;
    };
    // Exactly four hex digits must follow PID_, ending at '&' or at the end. In the 34-byte case
    // the first string has no product and the second is not consulted.
    const Case cases[] = {
        {pp::usb_hardware_ids(0xDF55, 0x0100), 0xDF55},
        {pp::usb_hardware_ids(0x1302, 0x0203), 0x1302},
        {"usb\\vid_2f3a&pid_df5a&rev_0100", 0xDF5A},       // any letter case
        {"USB\\VID_2F3A&PID_DF5", std::nullopt},           // three digits
        {"USB\\VID_2F3A&PID_DF5&REV_0100", std::nullopt},  // three digits, more after
        {"USB\\VID_2F3A&PID_DFX5", std::nullopt},          // not hexadecimal
        {"USB\\VID_2F3A", std::nullopt},
        {std::string("USB\\VID_2F3A\0USB\\VID_2F3A&PID_DF55", 34), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pp::product_from_hardware_id(c.hardware_ids), c.product)
            << testing::PrintToString(c.hardware_ids);
    }
}

TEST(WindowsFace, NetworkAdapterDriverKeyIsFoundInAnyCase) {
    // The key is built with the literal instance "0007", which the read-back must return
    // unchanged.
    const std::string stored = pp::driver_key(pp::kNetworkAdapterSetupClass, "0007");
    EXPECT_TRUE(pp::is_network_adapter_driver_key(stored));
    EXPECT_FALSE(pp::is_network_adapter_driver_key(
        pp::driver_key(pp::kPortsSetupClass, pp::driver_instance(7))));
    EXPECT_EQ(pp::adapter_instance_from_driver_key(stored), "0007");
    // Without a backslash there is no instance to return.
    EXPECT_FALSE(pp::adapter_instance_from_driver_key("no backslash"));
}

TEST(WindowsFace, NamesCompareWithoutLetterCase) {
    // Equal length is required as well as equal letters regardless of case.
    EXPECT_TRUE(
        pp::same_text(pp::kUsbDeviceInterfaceClass, "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
    EXPECT_FALSE(pp::same_text("abc", "abcd"));
    EXPECT_TRUE(pp::starts_with_text(pp::network_adapter_key("0001"),
                                     "system\\currentcontrolset\\control\\class\\"
                                     "{4d36e972-e325-11ce-bfc1-08002be10318}\\"));
    EXPECT_EQ(pp::find_text("xxVID_2F3A", "vid_2f3a"), 2u);
    // The start offset 1 skips the match at 0, so nothing is found.
    EXPECT_EQ(pp::find_text("vid_2f3a", "vid_2f3a", 1), std::string::npos);
    // Case variants give the same key, so either spelling finds the same entry.
    EXPECT_EQ(pp::lookup_key("\\\\?\\USB#VID_2F3A"), pp::lookup_key("\\\\?\\usb#vid_2f3a"));
}

// ---- notices ----

struct Heard {
    // One notice as a callback saw it, copied out of the record.
    std::uint32_t event = 0;
    std::string interface_class;
    std::string path;
    std::uint32_t size = 0;
    std::uint32_t device_type = 0;
};

struct Listener {
    std::vector<Heard> heard;
    // Lets a callback close a registration in the middle of a delivery.
    pp::ObjectRef* close_on_notice = nullptr;  // a registration this listener closes
};

void on_notice(void* context, std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
    auto* listener = static_cast<Listener*>(context);
    // The fan-out sends device-interface records, so the cast holds; the test below checks the
    // type and size fields.
    const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
    listener->heard.push_back(
        {event, notice->class_guid, notice->device_path, header->size, header->device_type});
    // The fields are copied first, so closing the registration cannot affect what was recorded.
    if (listener->close_on_notice != nullptr) {
        listener->close_on_notice->reset();
    }
}

TEST(NoticeFanOut, EachRegistrationHearsItsOwnClassInAnyCase) {
    pp::NoticeFanOut fan_out;
    Listener usb;
    Listener reader;
    // Registered with a lower-case literal GUID, delivered with the constant: they must match
    // regardless of case.
    pp::ObjectRef usb_registration =
        fan_out.add("{a5dcbf10-6530-11d2-901f-00c04fb951ed}", &on_notice, &usb);
    pp::ObjectRef reader_registration =
        fan_out.add(pp::kSmartCardReaderInterfaceClass, &on_notice, &reader);
    EXPECT_EQ(usb_registration->kind(), pp::HandleKind::notification);

    fan_out.deliver(PAVO_DBT_DEVICEARRIVAL, pp::kUsbDeviceInterfaceClass, "\\\\?\\usb#one");
    ASSERT_EQ(usb.heard.size(), 1u);
    EXPECT_TRUE(reader.heard.empty());
    EXPECT_EQ(usb.heard[0].event, PAVO_DBT_DEVICEARRIVAL);
    EXPECT_EQ(usb.heard[0].interface_class, pp::kUsbDeviceInterfaceClass);
    EXPECT_EQ(usb.heard[0].path, "\\\\?\\usb#one");
    EXPECT_EQ(usb.heard[0].size, sizeof(PavoDeviceInterfaceNotice));
    EXPECT_EQ(usb.heard[0].device_type, PAVO_DBT_DEVTYP_DEVICEINTERFACE);

    // Resetting the last reference takes the registration out of the fan-out.
    usb_registration.reset();
    EXPECT_EQ(fan_out.size(), 1u);
    fan_out.deliver(PAVO_DBT_DEVICEREMOVECOMPLETE, pp::kUsbDeviceInterfaceClass, "x");
    EXPECT_EQ(usb.heard.size(), 1u) << "a closed registration still heard a notice";
}

TEST(NoticeFanOut, ARegistrationClosedByAnEarlierCallbackHearsNothingMore) {
    pp::NoticeFanOut fan_out;
    Listener first;
    Listener second;
    pp::ObjectRef first_registration =
        fan_out.add(pp::kUsbDeviceInterfaceClass, &on_notice, &first);
    pp::ObjectRef second_registration =
        fan_out.add(pp::kUsbDeviceInterfaceClass, &on_notice, &second);
    // The first callback closes the second registration during this delivery, so deliver must skip
    // a registration closed by an earlier callback.
    first.close_on_notice = &second_registration;
    fan_out.deliver(PAVO_DBT_DEVICEARRIVAL, pp::kUsbDeviceInterfaceClass, "p");
    EXPECT_EQ(first.heard.size(), 1u);
    EXPECT_TRUE(second.heard.empty());
    EXPECT_EQ(fan_out.size(), 1u);
}

TEST(NoticeFanOut, ARegistrationMayOutliveItsFanOut) {
    Listener listener;
    pp::ObjectRef registration;
    {
        pp::NoticeFanOut fan_out;
        registration = fan_out.add(pp::kUsbDeviceInterfaceClass, &on_notice, &listener);
    }
    // The fan-out is already gone here; the reset must still unregister without failing.
    registration.reset();  // unregisters from state that is still there
    EXPECT_TRUE(listener.heard.empty());
}

TEST(NoticeFanOut, ALongPathIsCutToTheRecordWithItsNul) {
    const std::string path(400, 'p');
    PavoDeviceInterfaceNotice notice = pp::device_notice(pp::kUsbDeviceInterfaceClass, path);
    // 400 characters are cut to fill the array, leaving its last byte for the NUL.
    EXPECT_EQ(std::strlen(notice.device_path), sizeof notice.device_path - 1);
    EXPECT_EQ(std::string(notice.class_guid), pp::kUsbDeviceInterfaceClass);
}

}  // namespace
