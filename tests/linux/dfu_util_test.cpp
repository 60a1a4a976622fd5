// dfu-util, host software nobody here wrote, against the simulated terminal on the mocked
// USB bus: if it lists, downloads to and uploads from our terminal model, the model speaks
// DFU 1.1 as a real host expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mock_usb_bus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pavo::mockusb::MockUsbBus;

constexpr const char* kSerial = "LNXDFU0000000001";

// A terminal waiting in DFU mode; manifestation-tolerant and without bitWillDetach, so that
// it stays on the bus after a download that dfu-util does not end with a reset.
constexpr const char* kScenario = R"({
  "format": 1, "time_scale": 0.01,
  "terminals": [{
    "road": "winusb", "serial": "LNXDFU0000000001", "mode": "dfu",
    "product": "VELT 510 vita", "flash_size": 2500,
    "dfu": {"attributes": "0x07", "transfer_size": 1024}
  }]
})";

struct RunResult {
    int exit_code = -1;
    std::string output;
};

RunResult run(const std::vector<std::string>& arguments, const fs::path& output_file) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    RunResult result;
    pid_t pid = 0;
    int spawn_error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        result.output = "cannot start " + arguments[0];
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(output_file);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
    return result;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class DfuUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("pavo-dfu-util-" + std::to_string(getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
        std::string error;
        bus_ = MockUsbBus::create(kScenario, error);
        ASSERT_NE(bus_, nullptr) << error;
    }
    void TearDown() override {
        bus_.reset();
        fs::remove_all(directory_);
    }

    fs::path directory_;
    std::unique_ptr<MockUsbBus> bus_;
};

TEST_F(DfuUtilTest, ListsTheTerminalInDfuMode) {
    RunResult result = run({"dfu-util", "-l"}, directory_ / "out.txt");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Found DFU: [2f3a:df55]"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(std::string("serial=\"") + kSerial + "\""), std::string::npos)
        << result.output;
}

TEST_F(DfuUtilTest, DownloadedBytesEqualTheFile) {
    // Not a multiple of the transfer size, so the last block is short.
    std::vector<std::uint8_t> image(3000);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    }
    fs::path file = directory_ / "image.dfu";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }
    RunResult suffix = run({"dfu-suffix", "-v", "2f3a", "-p", "df55", "-a", file.string()},
                           directory_ / "suffix.txt");
    ASSERT_EQ(suffix.exit_code, 0) << suffix.output;

    RunResult result = run({"dfu-util", "-D", file.string()}, directory_ / "out.txt");
    EXPECT_EQ(result.exit_code, 0) << result.output;

    pavo::sim::TerminalInfo info;
    ASSERT_TRUE(bus_->terminal_info(kSerial, info));
    EXPECT_EQ(info.received, image);
    // A tolerant terminal is back in dfuIDLE after manifestation, and the image is in flash.
    EXPECT_EQ(info.state, 2);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.flash, image);
}

TEST_F(DfuUtilTest, UploadedFileEqualsTheFlash) {
    fs::path file = directory_ / "upload.bin";
    RunResult result = run({"dfu-util", "-U", file.string()}, directory_ / "out.txt");
    EXPECT_EQ(result.exit_code, 0) << result.output;

    pavo::sim::TerminalInfo info;
    ASSERT_TRUE(bus_->terminal_info(kSerial, info));
    ASSERT_EQ(info.flash.size(), 2500U);
    EXPECT_EQ(read_bytes(file), info.flash);
}

}  // namespace
