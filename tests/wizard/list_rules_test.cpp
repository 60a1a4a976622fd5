// The terminal list and the choices before a run: which terminals are listed, the second
// attempt when the lists outgrow their buffers, the package page's preselected entry, and
// the backup name of a terminal that offers no upload.
//
// This program stands in for the library's ListVELTDevices (it passes every call on), so
// that a test can make the full call report 122, as a list that grew between the two calls
// would; the simulated PC has no such moment.
#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "PavoDFUUpgrade.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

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

namespace wiztest {
namespace {

using namespace pavo::wizard;

class ListRulesTest : public WizardFixture {
  protected:
    void SetUp() override {
        WizardFixture::SetUp();
        g_full_call_results.clear();
        g_size_calls = 0;
        g_full_calls = 0;
    }

    // Column `column` of every row.
    std::vector<std::string> column(int column) const {
        std::vector<std::string> cells;
        for (int row = 0; row < host->list_row_count(res::kDeviceList); ++row) {
            cells.push_back(host->list_cell(res::kDeviceList, row, column));
        }
        return cells;
    }
};

std::string terminal(const std::string& serial, const std::string& product) {
    return R"({"road": "driver", "serial": ")" + serial + R"(", "product": ")" + product + "\"}";
}

// A terminal in DFU mode is listed only when its text carries versions ("V "), in whatever
// letter case; the rows are numbered without gaps.
TEST_F(ListRulesTest, DfuModeEntriesWithoutVersionsAreLeftOut) {
    struct Entry {
        std::string serial;
        std::string product;
        bool listed;
    };
    const std::vector<Entry> entries = {
        {"AAAA000000000001", "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM", true},
        {"AAAA000000000002", "ZEPHA VELT 510 vita DFU", false},
        {"AAAA000000000003", "zepha velt 510 vita dfu", false},
        {"AAAA000000000004", "ZEPHA VELT 510 vita V 1.3.0 V.5.2.14 DFU", true},
        {"AAAA000000000005", "zepha velt 510 vita v 1.3.0 v.5.2.14 dfu", true},
        {"AAAA000000000006", "ZEPHA VELT 510 vita Dfu V 1.3.0 V.5.2.14", true},
        {"AAAA000000000007", "ZEPHA VELT 510 vita V1.3.0 DFU", false},
    };
    std::string terminals;
    std::vector<std::string> numbers;
    std::vector<std::string> products;
    std::vector<std::string> serials;
    for (const Entry& entry : entries) {
        terminals += (terminals.empty() ? "" : ",") + terminal(entry.serial, entry.product);
        if (entry.listed) {
            numbers.push_back(std::to_string(numbers.size() + 1));
            products.push_back(entry.product);
            serials.push_back(entry.serial);
        }
    }
    activate(terminals);
    start_dialog();
    EXPECT_EQ(column(0), numbers);
    EXPECT_EQ(column(1), products);
    EXPECT_EQ(column(2), serials);
    EXPECT_EQ(host->list_selected_row(res::kDeviceList), -1);
}

// A full call that reports 122 (the lists grew since their sizes were asked) asks for the
// sizes once more; a second 122, or any other failure, leaves the list empty.
TEST_F(ListRulesTest, AListThatOutgrewItsBuffersIsAskedForOnceMore) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> full_call_results;
        int rows;
        int size_calls;
        int full_calls;
    };
    const Case cases[] = {
        {"sizes and lists at once", {}, 1, 1, 1},
        {"122 once", {122}, 1, 2, 2},
        {"122 twice", {122, 122}, 0, 2, 2},
        {"another failure", {5}, 0, 1, 1},
    };
    activate(driver_terminal(kVersioned));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        g_full_call_results = c.full_call_results;
        g_size_calls = 0;
        g_full_calls = 0;
        start_dialog();
        EXPECT_EQ(host->list_row_count(res::kDeviceList), c.rows);
        EXPECT_EQ(g_size_calls, c.size_calls);
        EXPECT_EQ(g_full_calls, c.full_calls);
        if (c.rows > 0) {
            EXPECT_EQ(column(2), std::vector<std::string>{kSerial});
        }
        dlg.reset();
    }
}

// The package page preselects its last entry, and Next opens that one.
TEST_F(ListRulesTest, PackagePageOffersItsLastEntry) {
    activate(driver_terminal(kVersioned));
    for (const std::string name : {"a", "b", "c"}) {
        make_package(name + ".ppu", {{name + ".dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                     versioned_catalog());
    }
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    ASSERT_EQ(host->combo_count(res::kPackageCombo), 3);
    EXPECT_EQ(host->combo_selection(res::kPackageCombo), 2);
    const std::string last = host->combo_item(res::kPackageCombo, 2);
    EXPECT_EQ(last, "c.ppu");
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    EXPECT_EQ(dlg->package_path(), last);
    EXPECT_EQ(host->control(res::kFileName).text, last);
}

// A terminal that offers no upload never shows the backup page and runs without a backup,
// even when a backup name was chosen before (the chain's default name here).
TEST_F(ListRulesTest, NoBackupForATerminalWithoutUpload) {
    activate(
        driver_terminal(kVersioned, R"(, "product_id": "0x1202", "dfu": {"attributes": "0x0D"})"));
    make_package("a.ppu", {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3", "structured", "0x1202"}},
                 versioned_catalog());
    std::ofstream(dir / "PavoUpgrade.ini") << "a";
    start_dialog();
    ASSERT_EQ(dlg->chain_count(), 1);
    ASSERT_EQ(dlg->backup_path(), (dir / "abak.bak").string());
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(dlg->page(), PAGE_RUN);
    EXPECT_TRUE(dlg->backup_path().empty());
    EXPECT_FALSE(host->control(res::kBackupCheck).visible);
    EXPECT_FALSE(host->control(res::kUploadText).visible);
    EXPECT_EQ(host->control(res::kDownloadText).text, "Download: 0 %");
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_EQ(dlg->last_error(), 0u);
    EXPECT_EQ(received(), payload_bytes("a.dfu"));
    EXPECT_FALSE(std::filesystem::exists(dir / "abak.bak"));
}

}  // namespace
}  // namespace wiztest
