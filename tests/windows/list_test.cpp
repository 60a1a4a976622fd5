// ListVELTDevices through PavoDFUUpgrade.dll (linked by its import library) on a PC whose
// LAN terminals write_lan_pc.sh described in Wine's registry: SetupAPI finds their USB
// devices, the registry gives their adapters' addresses.
#include <gtest/gtest.h>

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

TEST(WindowsList, OnlyTheLanTerminalWithAnAddressAndAHexSerialIsListed) {
    std::uint32_t products_size = 0;
    std::uint32_t serials_size = 0;
    ASSERT_EQ(ListVELTDevices(nullptr, &products_size, nullptr, &serials_size), 0u);
    EXPECT_EQ(serials_size, 17u + 1u);
    EXPECT_EQ(products_size, 18u + 1u);

    std::vector<char> products(products_size, '\0');
    std::vector<char> serials(serials_size, '\0');
    ASSERT_EQ(ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size), 0u);
    EXPECT_EQ(entries(serials), std::vector<std::string>{"0123456789abcdef"});
    EXPECT_EQ(entries(products), std::vector<std::string>{"VELT 510 vita LAN"});
}

}  // namespace
