// A backup is the only copy of the terminal's old firmware once the download has begun:
// it is private to its owner whatever the umask, and one that cannot be brought to the
// disk stops the run before the terminal is written.
#include <sys/stat.h>

#include "pavo/platform/notifications.h"
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

const std::string kDriverTerminal =
    R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1302",
        "flash_size": 3000)";

// Sets the process's umask for one scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

class BackupSafety : public UpgradeFixture {};

TEST_F(BackupSafety, TheBackupIsTheOwnersAloneWhateverTheUmask) {
    // 0 would leave 0600 from the creation mode alone; 0277 would take the owner's write
    // right away, and 0022 is what most users have.
    for (mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0277}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        activate(kDriverTerminal + "}");
        const std::filesystem::path backup = temp("old-" + std::to_string(mask) + ".bak");
        {
            Umask scoped(mask);
            ASSERT_EQ(start("ABCD1234EFGH5678", make_image(4000), backup.string()), 0u);
        }
        struct stat info {};
        ASSERT_EQ(::stat(backup.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(finish().code, 0);
        ASSERT_EQ(::stat(backup.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "after the run";
        EXPECT_EQ(read_file(backup).size(), 3000u + 16u);
    }
}

TEST_F(BackupSafety, ABackupInAFolderReachedThroughALinkIsMade) {
    activate(kDriverTerminal + "}");
    std::filesystem::create_directory(temp("real"));
    std::filesystem::create_directory_symlink(temp("real"), temp("linked"));
    const std::filesystem::path backup = temp("linked") / "old.bak";
    ASSERT_EQ(start("ABCD1234EFGH5678", make_image(4000), backup.string()), 0u);
    EXPECT_EQ(finish().code, 0);
    EXPECT_EQ(read_file(temp("real") / "old.bak").size(), 3000u + 16u);
}

TEST_F(BackupSafety, ABackupThatCannotReachTheDiskStopsTheRunBeforeTheTerminalIsWritten) {
    std::string error;
    ASSERT_TRUE(sim::activate_scenario_text(
        R"({"format": 1, "time_scale": 0.001, "new_files": "unsyncable", "terminals": [)" +
            kDriverTerminal + "}]}",
        &error))
        << error;
    // The terminal's comings and goings reach the worker, as the wizard forwards them.
    std::vector<platform::UniqueHandle> registrations;
    for (std::string_view guid :
         {platform::kMakerInterfaceClass, platform::kSmartCardReaderInterfaceClass,
          platform::kUsbDeviceInterfaceClass}) {
        platform::Handle registration = platform::kNoHandle;
        ASSERT_EQ(platform::register_device_notifications(
                      guid,
                      [](void*, std::uint32_t event, const PavoDeviceBroadcastHeader* data) {
                          ConfigurationChange(event, data);
                      },
                      nullptr, registration),
                  0u);
        registrations.emplace_back(registration);
    }
    sim::TerminalInfo before;
    ASSERT_TRUE(sim::terminal_info("ABCD1234EFGH5678", before));

    const std::filesystem::path backup = temp("old.bak");
    ASSERT_EQ(start("ABCD1234EFGH5678", make_image(4000), backup.string()), 0u);
    const Status end = finish();
    registrations.clear();
    // What a file the worker cannot write gives, too: a failed request. The whole flash was
    // read back first: the run stopped at the backup's last step.
    EXPECT_EQ(end.code, 16);
    EXPECT_EQ(end.percent, 0);
    EXPECT_EQ(end.uploaded, 3000);

    sim::TerminalInfo after;
    ASSERT_TRUE(sim::terminal_info("ABCD1234EFGH5678", after));
    EXPECT_EQ(after.flash, before.flash) << "the terminal was written";
    EXPECT_TRUE(after.received.empty());
    EXPECT_EQ(after.request_counts.count("dnload"), 0u) << "a block went out";
    EXPECT_GT(after.request_counts.count("upload"), 0u);
    // The file keeps what was read back: it is never deleted by the library.
    EXPECT_EQ(read_file(backup).size(), 3000u + 16u);
}

}  // namespace
}  // namespace pavo::test
