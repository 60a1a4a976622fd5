// The card-terminal members of the scenario format: the documented example works as
// written, and mistakes in hand-written scenarios are refused with a useful message.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "ct_test_support.h"
#include "pavo/platform/devices.h"
#include "pavo/sim/ct.h"
#include "pavo/sim/sim.h"
#include "terminal/ctapi_channel.h"

namespace pp = pavo::platform;
namespace pt = pavo::terminal;

namespace {

// Reads the docs file under PAVO_SOURCE_DIR, finds the marker, then the first json fence after it
// and the next closing fence, and returns the text between them. The 8 is the length of the
// opening fence line. An empty result means something was not found, and the test asserts against
// it.
std::string documented_example() {
    std::ifstream in(PAVO_SOURCE_DIR "/docs/simulator.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    std::size_t marker = doc.find("<!-- card-terminal example -->");
    std::size_t start = doc.find("```json\n", marker);
    std::size_t end = doc.find("```\n", start + 8);
    // Checked only after all three finds, because a find that starts from npos also returns npos.
    if (marker == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return doc.substr(start + 8, end - start - 8);
}

using CtScenario = ct_test::CtTest;

// The serials, the vendor filter 0x1300, port 3 and port 17920 are the values written in the
// documented example. If the example changes, these lookups must change with it.
TEST_F(CtScenario, DocumentedExampleWorksAsWritten) {
    std::string json = documented_example();
    ASSERT_FALSE(json.empty()) << "example not found in docs/simulator.md";
    activate(json);

    std::array<std::uint8_t, 18> device{};
    std::array<std::uint8_t, 9> dfu{};
    std::array<std::uint8_t, 255> product{};
    EXPECT_EQ(pt::FindCtTerminalBySerial(pp::kUsbDeviceInterfaceClass, 0x1300, "1A2B3C4D5E6F7081",
                                         device, dfu, product),
              3);
    EXPECT_EQ(product[0], 0) << "READ DESCRIPTOR 02 is scripted to fail";
    ASSERT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, "90A1B2C3D4E5F607"),
              17920);

    // Opens a channel directly on the LAN port and reads the 82-byte manufacturer status. It
    // spot-checks a few positions, the 9-character run at offsets 50–58, and a clean close.
    pt::CtChannel channel;
    ASSERT_TRUE(channel.open(17920));
    pt::CtResponse response;
    EXPECT_EQ(channel.exchange(pt::kGetManufacturerStatus, response), 0);
    ASSERT_TRUE(response.valid());
    auto data = response.data();
    ASSERT_EQ(data.size(), 82u);
    EXPECT_EQ(data[0], 'F');
    EXPECT_EQ(data[10], '5');
    EXPECT_EQ(data[11], '2');
    EXPECT_EQ(data[17], 0xD7);
    EXPECT_EQ(std::string(data.begin() + 50, data.begin() + 59), "001002003");
    EXPECT_EQ(channel.close(), 0);
}

// Each case wraps its text with scenario and must be refused, and the error must name the
// offending member. The fifth case puts two LAN terminals in one string.
TEST(CtScenarioErrors, MistakesAreRefused) {
    struct Case {
        std::string terminal;
        const char* message;
    };
    const Case cases[] = {
        {R"({"road": "com", "serial": "S"})", "com_port"},
        {R"({"road": "com", "serial": "S", "com_port": 3, "com_prot": 4})", "com_prot"},
        {R"({"road": "lan", "serial": "S", "com_port": 3})", "com_port"},
        {R"({"road": "lan", "serial": "S", "adapter_instance": "7"})", "adapter_instance"},
        {R"({"road": "lan", "serial": "S"}, {"road": "lan", "serial": "T"})", "adapter_instance"},
        {R"({"road": "com", "serial": "S", "com_port": 3, "pin_replies": ["9000x"]})",
         "pin_replies"},
        {R"({"road": "com", "serial": "S", "com_port": 3, "manufacturer_data": "\u20ac"})",
         "manufacturer_data"},
        {R"({"road": "com", "serial": "S", "com_port": 3, "descriptor_run": "0"})",
         "descriptor_run"},
        {R"({"road": "com", "serial": "S", "com_port": 3,
             "ct_faults": [{"command": "read_descriptor_05", "action": "fail"}]})",
         "command"},
        {R"({"road": "com", "serial": "S", "com_port": 3,
             "ct_faults": [{"command": "get_status", "action": "explode"}]})",
         "action"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(pavo::sim::activate_scenario_text(ct_test::scenario({c.terminal}), &error))
            << c.terminal;
        // Matching on the member name keeps the check independent of the rest of the message
        // wording.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

}  // namespace
