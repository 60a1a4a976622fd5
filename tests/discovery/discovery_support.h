// Scenario pieces and the fixture every discovery test uses.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace discovery_test {

// Manufacturer data text: `maker` ("ZEPHA"/"LUMAX"), `type` (5 characters, family digit
// at its 4th, model digit at its 5th), the firmware and loader groups ("005001012") and
// the five digits; `length` characters long (82 holds the loader version).
std::string manufacturer_data(std::string_view maker, std::string_view type,
                              std::string_view firmware, std::string_view loader,
                              std::size_t length = 82, std::string_view number = "00001");

// The text as a JSON string literal (bytes above 0x7F as \u00XX).
std::string json_text(std::string_view text);

// A scenario of the given terminal objects; waits take no real time.
std::string scenario(std::initializer_list<std::string> terminals);

struct Lists {
    std::vector<std::string> products;
    std::vector<std::string> serials;
};

// Splits a list of NUL-terminated entries that ends in an empty entry.
std::vector<std::string> split_list(const std::vector<char>& buffer);

// The two-call pattern of the wizard: sizes first, then zero-filled buffers of exactly
// those sizes. Fails the test when either call does not return 0.
Lists list_devices();

// One call with roomy zero-filled buffers (for terminals whose scripted faults fire once);
// checks that the reported sizes match the entries.
Lists list_once();

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // No handle and no CT-API channel may outlive a test.
    void TearDown() override;
    void activate(const std::string& json);
};

}  // namespace discovery_test
