// Scenarios with card-terminal roads and the fixture every card-terminal test uses.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ct_test {

inline constexpr std::string_view kComSerial = "1A2B3C4D5E6F7081";
inline constexpr std::string_view kLanSerial = "90A1B2C3D4E5F607";

// A terminal object of the "com" road on `port`, with `extra` members (",\"x\": 1").
std::string com_terminal(std::string_view serial, int port, std::string_view extra = "");
// A terminal object of the "lan" road, with `extra` members.
std::string lan_terminal(std::string_view serial, std::string_view extra = "");
// A scenario of the given terminal objects; waits take no real time.
std::string scenario(std::initializer_list<std::string> terminals);

// Loads the library state (status record and events) and checks after each test that no
// CT-API channel and no handle was left open.
class CtTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    void activate(const std::string& json);
};

}  // namespace ct_test
