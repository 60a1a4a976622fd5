// ListVELTDevices through PavoDFUUpgrade.dll (linked by its import library) on a PC whose
// LAN terminals write_lan_pc.sh described in Wine's registry: SetupAPI finds their USB
// devices, the registry gives their adapters' addresses.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"

namespace {

// The entries of a list: NUL-terminated texts closed by an empty one.
std::vector<std::string> entries(const std::vector<char>& list) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (at < list.size() && list[at] != '\0') {
        texts.emplace_back(&list[at]);
        at += texts.back().size() + 1;
    }
    return texts;
}

// A count or port kept by the stand-in CT-API library (ctvelt32.dll).
int stand_in_value(const char* name) {
    HMODULE library = GetModuleHandleA("ctvelt32.dll");
    if (library == nullptr) {
        return -1;
    }
    auto read =
        reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return read != nullptr ? read() : -1;
}

TEST(WindowsList, OnlyTheLanTerminalWithAnAddressAndAHexSerialIsListed) {
    ASSERT_EQ(GetACP(), 1252u) << "Wine's ANSI code page for a Western European or C locale";
    std::uint32_t products_size = 0;
    std::uint32_t serials_size = 0;
    ASSERT_EQ(ListVELTDevices(nullptr, &products_size, nullptr, &serials_size), 0u);
    EXPECT_EQ(serials_size, 17u + 1u);
    EXPECT_EQ(products_size, 24u + 1u);

    std::vector<char> products(products_size, '\0');
    std::vector<char> serials(serials_size, '\0');
    ASSERT_EQ(ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size), 0u);
    EXPECT_EQ(entries(serials), std::vector<std::string>{"0123456789abcdef"});
    // The description as the caller's ANSI text (Windows-1252: "ä" is 0xE4), not UTF-8.
    EXPECT_EQ(entries(products), std::vector<std::string>{"VELT 510 vita LAN Ger\xE4t"});

    // The terminal behind "VELT 510 vita (COM3)" was looked for on port 3, once per call;
    // the stand-in opens no channel, so it is not listed.
    EXPECT_EQ(stand_in_value("stand_in_init_calls"), 2);
    EXPECT_EQ(stand_in_value("stand_in_last_port"), 3);
}

}  // namespace
