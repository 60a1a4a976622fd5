/*
 * Builds the texts that discovery tests feed the simulator: manufacturer data strings, JSON string
 * literals and whole scenarios. It reads ListVELTDevices output back into string lists, either by
 * the two-call size-then-fill pattern or by one call into 1024-byte buffers. The DiscoveryTest
 * fixture starts each test with an empty simulator before the library attaches. After the library
 * detaches, it checks that no CT-API channel or handle remains open.
 */
#include "discovery_support.h"

#include <cstdio>
#include <cstdlib>

#include "PavoDFUUpgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/ct.h"
#include "pavo/sim/sim.h"

namespace discovery_test {
namespace {

#ifdef PAVO_SIM_CTAPI_FILE
// The program run by hand loads the simulated library too; ctest sets it explicitly.
[[maybe_unused]] const int kLibraryChosen = setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 0);
#endif

}  // namespace

std::string manufacturer_data(std::string_view maker, std::string_view type,
                              std::string_view firmware, std::string_view loader,
                              std::size_t length, std::string_view number) {
    // The text is built at 82 characters or more so that every fixed offset below exists, then cut
    // to `length`. For example, a length of 60 drops the number at 68 and the loader at 73.
    std::string text(std::max<std::size_t>(length, 82), ' ');
    text[0] = 'F';
    text[1] = 'P';
    text.replace(2, 5, maker);
    text.replace(7, 5, type);
    text.replace(12, 5, "01.00");
    text[17] = static_cast<char>(0xD7);
    text.replace(50, firmware.size(), firmware);
    text.replace(68, number.size(), number);
    text.replace(73, loader.size(), loader);
    text.resize(length);
    return text;
}

std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte < 0x20 || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string scenario(std::initializer_list<std::string> terminals) {
    // A time_scale of 0 makes simulated waits take no real time. Terminals are joined with ", ".
    std::string json = "{\"format\": 1, \"time_scale\": 0, \"terminals\": [";
    bool first = true;
    for (const std::string& terminal : terminals) {
        json += (first ? "" : ", ") + terminal;
        first = false;
    }
    return json + "]}";
}

std::vector<std::string> split_list(const std::vector<char>& buffer) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    // Splitting stops at the first empty entry, so an empty entry in the middle ends the list.
    // list_once splits by size for that case.
    while (at < buffer.size() && buffer[at] != '\0') {
        std::string entry(&buffer[at]);
        at += entry.size() + 1;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Lists list_devices() {
    std::uint32_t product_size = 0;
    std::uint32_t serial_size = 0;
    // The first call passes null buffers only to learn the sizes. The second must report the same
    // sizes, or the list changed between calls.
    EXPECT_EQ(ListVELTDevices(nullptr, &product_size, nullptr, &serial_size), 0u);
    std::vector<char> products(product_size, '\0');
    std::vector<char> serials(serial_size, '\0');
    std::uint32_t product_capacity = product_size;
    std::uint32_t serial_capacity = serial_size;
    EXPECT_EQ(ListVELTDevices(products.data(), &product_capacity, serials.data(), &serial_capacity),
              0u);
    EXPECT_EQ(product_capacity, product_size);
    EXPECT_EQ(serial_capacity, serial_size);
    return {split_list(products), split_list(serials)};
}

Lists list_once() {
    std::vector<char> products(1024, '\0');
    std::vector<char> serials(1024, '\0');
    std::uint32_t product_size = 1024;
    std::uint32_t serial_size = 1024;
    EXPECT_EQ(ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size), 0u);
    // Split by the reported sizes: an entry may be empty.
    auto split_sized = [](const std::vector<char>& buffer, std::uint32_t size) {
        std::vector<std::string> entries;
        // The walk stops one byte before the reported size, leaving out the final terminator, so
        // empty entries survive. For example, "A\0\0\0" with size 4 gives "A" and "".
        for (std::size_t at = 0; at + 1 < size && at < buffer.size();) {
            std::string entry(&buffer[at]);
            at += entry.size() + 1;
            entries.push_back(std::move(entry));
        }
        return entries;
    };
    Lists lists{split_sized(products, product_size), split_sized(serials, serial_size)};
    auto total = [](const std::vector<std::string>& entries) {
        // The sum starts at 1 for the closing NUL. For "A" and "", it is 1 + 2 + 1 = 4.
        std::size_t sum = 1;
        for (const std::string& entry : entries) {
            sum += entry.size() + 1;
        }
        return sum;
    };
    EXPECT_EQ(product_size, total(lists.products));
    EXPECT_EQ(serial_size, total(lists.serials));
    return lists;
}

void DiscoveryTest::SetUp() {
    // The simulator is emptied before the library attaches, so attach sees no terminals left from
    // an earlier test.
    pavo::sim::activate_empty(0.0);
    pavo::library::library_attach();
}

void DiscoveryTest::TearDown() {
    // The library detaches first so that its own channels and handles are released before they are
    // counted.
    pavo::library::library_detach();
    EXPECT_EQ(pavo::sim::ct_open_channels(), 0u) << "a CT-API channel was left open";
    EXPECT_EQ(pavo::platform::open_handle_count(), 0u) << "a handle was left open";
}

void DiscoveryTest::activate(const std::string& json) {
    std::string error;
    ASSERT_TRUE(pavo::sim::activate_scenario_text(json, &error)) << error << "\n" << json;
}

}  // namespace discovery_test
