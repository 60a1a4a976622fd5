// --list's reading of the attached terminals: the second attempt when the lists outgrew
// their buffers, and which loader versions it shows.
//
// This program stands in for the library's ListVELTDevices (it passes every call on), so
// that a test can make the full call report 122, as a list that grew between the two calls
// would; the simulated PC has no such moment.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "app/terminal_listing.h"
#include "pavo/sim/sim.h"

namespace {

// Results the next full calls (with buffers) report instead of the library's; 0 passes on.
std::deque<std::uint32_t> g_full_call_results;
int g_size_calls = 0;
int g_full_calls = 0;

using ListFunction = std::uint32_t (*)(char*, std::uint32_t*, char*, std::uint32_t*);

ListFunction library_list() {
    static const ListFunction function = [] {
        ListFunction found = nullptr;
        void* symbol = dlsym(RTLD_NEXT, "ListVELTDevices");
        std::memcpy(&found, &symbol, sizeof found);
        return found;
    }();
    return function;
}

}  // namespace

extern "C" std::uint32_t ListVELTDevices(char* productNames, std::uint32_t* productNamesSize,
                                         char* serialNumbers, std::uint32_t* serialNumbersSize) {
    if (productNames == nullptr) {
        ++g_size_calls;
    } else {
        ++g_full_calls;
        if (!g_full_call_results.empty()) {
            const std::uint32_t result = g_full_call_results.front();
            g_full_call_results.pop_front();
            if (result != 0) {
                return result;
            }
        }
    }
    return library_list()(productNames, productNamesSize, serialNumbers, serialNumbersSize);
}

namespace {

using pavo::wizard::ListAttachedTerminals;
using pavo::wizard::ListedTerminalInfo;

void activate(const std::string& terminals) {
    // Terminals on COM ports are looked for through the simulated CT-API library.
    ::setenv("PAVO_CTAPI_LIBRARY", SIM_CTAPI_PATH, 0);
    std::string error;
    ASSERT_TRUE(pavo::sim::activate_scenario_text(
        R"({"format": 1, "time_scale": 0.001, "terminals": [)" + terminals + "]}", &error))
        << error;
}

const char* kTerminal =
    R"({"road": "driver", "serial": "VV510A0000012345", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM"})";

// A full call that reports 122 asks for the sizes and the lists once more; a second 122, or
// any other failure, gives no terminals rather than a third try.
TEST(TerminalListing, AListThatOutgrewItsBuffersIsAskedForOnceMore) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> full_call_results;
        std::size_t terminals;
        int size_calls;
        int full_calls;
    };
    const Case cases[] = {
        {"sizes and lists at once", {}, 1, 1, 1}, {"122 once", {122}, 1, 2, 2},
        {"122 twice", {122, 122}, 0, 2, 2},       {"122 three times", {122, 122, 122}, 0, 2, 2},
        {"another failure", {5}, 0, 1, 1},        {"122, then another failure", {122, 5}, 0, 2, 2},
    };
    activate(kTerminal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_full_call_results = c.full_call_results;
        g_size_calls = 0;
        g_full_calls = 0;
        const std::vector<ListedTerminalInfo> terminals = ListAttachedTerminals();
        ASSERT_EQ(terminals.size(), c.terminals);
        EXPECT_EQ(g_size_calls, c.size_calls);
        EXPECT_EQ(g_full_calls, c.full_calls);
        if (c.terminals > 0) {
            EXPECT_EQ(terminals[0].serial, "VV510A0000012345");
            EXPECT_EQ(terminals[0].firmware, "5.2.14");
        }
    }
    g_full_call_results.clear();
}

// A BCD terminal's loader word: 0 is no loader and is not listed, nor is a word that is no
// BCD version; any other is its version.
TEST(TerminalListing, ABcdLoaderWordOfZeroListsNoLoader) {
    struct Case {
        const char* name;
        std::string terminal;
        std::optional<std::string> firmware;
        std::optional<std::string> loader;
    };
    // In application mode the version query gives no loader (the word stays 0); in DFU
    // mode without "V " the loader word is the DFU-mode bcdDevice.
    const auto dfu_mode = [](const std::string& bcd_device) {
        return std::string(R"({"road": "winusb", "serial": "VV510D0000000001", "mode": "dfu",)") +
               R"( "product": "VELT 510 vita DFU V.03.19", "bcd_device": ")" + bcd_device +
               R"(", "dfu": {"product": "VELT 510 vita DFU V.03.19"}})";
    };
    const Case cases[] = {
        {"application mode, loader word 0",
         R"({"road": "driver", "serial": "VV510D0000000001", "product": "VELT 510 vita V.03.19"})",
         "3.19", std::nullopt},
        {"DFU mode, loader word 0x0102", dfu_mode("0x0102"), "3.19", "1.2"},
        {"DFU mode, loader word 0", dfu_mode("0x0000"), "3.19", std::nullopt},
        {"DFU mode, loader word not BCD", dfu_mode("0x01A2"), "3.19", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(c.terminal);
        const std::vector<ListedTerminalInfo> terminals = ListAttachedTerminals();
        ASSERT_EQ(terminals.size(), 1u);
        EXPECT_EQ(terminals[0].firmware, c.firmware);
        EXPECT_EQ(terminals[0].loader, c.loader);
    }
}

}  // namespace
