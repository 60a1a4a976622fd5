// Files that are not what they claim to be: a FIFO or a huge file given as the package, a
// link planted where ppu-tool writes, package texts that carry terminal control sequences,
// and a key file that a started program must not inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "package_fixture.h"
#include "package_keys.h"
#include "ppu_package.h"
#include "printable_text.h"

namespace {

using pkgtest::RunCommand;
using pkgtest::ShellQuote;
using pkgtest::TempDir;
namespace fs = std::filesystem;

// A file of `size` bytes that takes no room on disk.
void MakeSparseFile(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    close(fd);
}

TEST(PrintableText, EscapesEveryControlCharacterAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"FW_3.19.dfu", "FW_3.19.dfu"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nforged", "line\\nforged"},
        {"\r\t", "\\r\\t"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m"},  // U+009B, the one-byte CSI
        {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"Gr\xc3\xbc\xc3\x9f\x65 \xc2\xa0\xc2\xa9", "Gr\xc3\xbc\xc3\x9f\x65 \xc2\xa0\xc2\xa9"},
        // Bytes that are not UTF-8: a lone 0x9B is CSI to a terminal that reads bytes.
        {"lone \x9b"
         "31m",
         "lone \\x9b31m"},
        {"trailing \xc2", "trailing \\xc2"},
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
         "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\\x1b stays text", "\\x1b stays text"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PrintableText(c.text), c.shown) << c.shown;
    }
}

TEST(HostileFiles, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    const std::string fifo = dir.File("FW.ppu");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On a reader that opens before it looks, the open of a FIFO waits for a writer: the
    // test's time limit fails it.
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        auto opened = pkgtest::Open(path);
        EXPECT_FALSE(opened.ok) << path;
        EXPECT_EQ(opened.result, PpuOpenResult::NotAFile) << path;
    }
    EXPECT_NE(std::string(PpuOpenResultText(PpuOpenResult::NotAFile)).find("regular file"),
              std::string::npos);
}

TEST(HostileFiles, RefusesAFileAboveTheMaximumBeforeReadingIt) {
    TempDir dir;
    // Both sizes are read only as far as their size says: at the maximum the file is read
    // and its (absent) signature refused, one byte more is refused unread.
    MakeSparseFile(dir.File("largest.ppu"), kPpuMaxFileSize);
    MakeSparseFile(dir.File("beyond.ppu"), kPpuMaxFileSize + 1);
    auto largest = pkgtest::Open(dir.File("largest.ppu"));
    EXPECT_EQ(largest.result, PpuOpenResult::BadSignature);
    auto beyond = pkgtest::Open(dir.File("beyond.ppu"));
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.result, PpuOpenResult::TooLarge);
    // The user is told the maximum that applies.
    const std::string limit = std::to_string(kPpuMaxFileSize / (1024 * 1024)) + " MiB";
    EXPECT_NE(std::string(PpuOpenResultText(PpuOpenResult::TooLarge)).find(limit),
              std::string::npos)
        << limit;
}

// ppu-tool with the test keys, in a folder of its own.
class ToolFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        pkgtest::WriteText(dir_.File("content.key"),
                           pkgtest::ContentKeyHex(pkgtest::ContentKey()) + "\n");
        pkgtest::WriteText(dir_.File("signing.pem"), pkgtest::SigningKey().privatePem);
        pkgtest::WriteText(dir_.File("anchor.pem"), pkgtest::SigningKey().publicPem);
        pkgtest::WriteFile(dir_.File("fw.dfu"), pkgtest::WithDfuSuffix(pkgtest::MakeStructuredImage(
                                                    0x05020E, 0x010300, 3000, 0x5A)));
        pkgtest::WriteText(dir_.File("catalog.json"),
                           pkgtest::MakeCatalog({{"FW.dfu", "Firmware"}}));
        fs::create_directory(dir_.File("out"));
    }

    int Build(const std::string& output, std::string* log) {
        return RunCommand(ShellQuote(PPU_TOOL_PATH) + " build --catalog " +
                              ShellQuote(dir_.File("catalog.json")) + " --sign-key " +
                              ShellQuote(dir_.File("signing.pem")) + " --content-key-file " +
                              ShellQuote(dir_.File("content.key")) + " --output " +
                              ShellQuote(output) + " " +
                              ShellQuote(dir_.File("fw.dfu") + "=FW.dfu"),
                          log);
    }

    int Inspect(const std::string& path, std::string* output) {
        return RunCommand("PAVO_TRUST_ANCHOR_FILE=" + ShellQuote(dir_.File("anchor.pem")) +
                              " PAVO_CONTENT_KEY_FILE=" + ShellQuote(dir_.File("content.key")) +
                              " " + ShellQuote(PPU_TOOL_PATH) + " inspect " + ShellQuote(path),
                          output);
    }

    std::vector<std::string> OutputFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.File("out"))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_;
};

TEST_F(ToolFiles, BuildNeverWritesThroughALinkPlantedAtItsTemporaryName) {
    const std::string output = dir_.File("out/FW.ppu");
    pkgtest::WriteText(dir_.File("victim"), "not to be overwritten\n");
    ASSERT_EQ(symlink(dir_.File("victim").c_str(), (output + ".part").c_str()), 0);
    std::string log;
    ASSERT_EQ(Build(output, &log), 0) << log;
    std::ifstream victim(dir_.File("victim"));
    std::string kept((std::istreambuf_iterator<char>(victim)), {});
    EXPECT_TRUE(kept == "not to be overwritten\n")
        << "the file the link names now holds " << kept.size() << " bytes";
    EXPECT_TRUE(fs::is_symlink(output + ".part"));
    EXPECT_FALSE(fs::is_symlink(output));
    EXPECT_EQ(OutputFolder(), (std::vector<std::string>{"FW.ppu", "FW.ppu.part"}));
    auto opened = pkgtest::Open(output);
    EXPECT_TRUE(opened.ok) << static_cast<int>(opened.result);
}

TEST_F(ToolFiles, BuildRemovesItsTemporaryFileWhenTheWriteFails) {
    // A folder under the output's name: the final rename fails.
    const std::string output = dir_.File("out/FW.ppu");
    fs::create_directory(output);
    std::string log;
    EXPECT_EQ(Build(output, &log), 1) << log;
    EXPECT_NE(log.find("cannot rename"), std::string::npos) << log;
    EXPECT_EQ(OutputFolder(), (std::vector<std::string>{"FW.ppu"}));
    EXPECT_TRUE(fs::is_empty(output));
}

TEST_F(ToolFiles, InspectRefusesAFifoAndAHugeFileAtOnce) {
    ASSERT_EQ(mkfifo(dir_.File("out/FW.ppu").c_str(), 0600), 0);
    std::string output;
    EXPECT_EQ(Inspect(dir_.File("out/FW.ppu"), &output), 1) << output;
    EXPECT_NE(output.find("not name a regular file"), std::string::npos) << output;
    // 2 GiB that take no room: refused by its size, not after reading it.
    MakeSparseFile(dir_.File("out/HUGE.ppu"), uint64_t{2} << 30);
    EXPECT_EQ(Inspect(dir_.File("out/HUGE.ppu"), &output), 1) << output;
    EXPECT_NE(output.find("too large"), std::string::npos) << output;
}

TEST_F(ToolFiles, InspectPrintsControlCharactersOfThePackageEscaped) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE, so the test key opens nothing";
    }
    // JSON escapes in the catalog: the member name holds ESC and a line break, and so does
    // the subject made from it.
    const std::string listed = "FW\\u001b[2J\\nforged.dfu";
    const std::string member = "FW\x1b[2J\nforged.dfu";
    const std::string catalog = pkgtest::MakeCatalog({{listed, "Firmware"}});
    Bytes package;
    std::string error;
    ASSERT_TRUE(BuildPpuPackage(
        catalog, {{member, pkgtest::MakeStructuredImage(0x05020E, 0x010300, 3000, 0x5A)}},
        pkgtest::ContentKey(), "FW.ppu", pkgtest::SigningKey().privatePem, &package, &error))
        << error;
    pkgtest::WriteFile(dir_.File("out/FW.ppu"), package);
    std::string output;
    ASSERT_EQ(Inspect(dir_.File("out/FW.ppu"), &output), 0) << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
    EXPECT_NE(output.find("1. FW\\x1b[2J\\nforged.dfu  type Firmware"), std::string::npos)
        << output;
    EXPECT_NE(output.find("     FW\\x1b[2J\\nforged.dfu image\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("\nforged"), std::string::npos) << output;
}

// A FIFO, a folder and a device as key files: each refused at once, by name, never waited
// on (a FIFO without a writer would block a reading open for ever), while a regular file
// beside them still opens.
TEST(HostileFiles, KeyFilesThatAreNoRegularFilesAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.key");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("folder.key").c_str(), 0700), 0);
    for (const std::string& path : {fifo, dir.File("folder.key"), std::string("/dev/null")}) {
        uint8_t key[kPpuKeyLength] = {1};
        EXPECT_EQ(ReadContentKeyFile(path.c_str(), key), PpuKeyResult::ContentKeyNotAFile) << path;
        EXPECT_NE(std::string(PpuKeyResultText(PpuKeyResult::ContentKeyNotAFile)).find(path),
                  std::string::npos)
            << PpuKeyResultText(PpuKeyResult::ContentKeyNotAFile);
        EXPECT_TRUE(std::all_of(key, key + kPpuKeyLength, [](uint8_t b) { return b == 0; }));
        if (kTrustAnchorOverrideAllowed) {
            ASSERT_EQ(setenv("PAVO_TRUST_ANCHOR_FILE", path.c_str(), 1), 0);
            std::string pem;
            EXPECT_EQ(LoadTrustAnchor(&pem), PpuKeyResult::TrustAnchorNotAFile) << path;
            EXPECT_NE(std::string(PpuKeyResultText(PpuKeyResult::TrustAnchorNotAFile)).find(path),
                      std::string::npos);
            unsetenv("PAVO_TRUST_ANCHOR_FILE");
        }
    }
    pkgtest::WriteText(dir.File("content.key"),
                       pkgtest::ContentKeyHex(pkgtest::ContentKey()) + "\n");
    uint8_t key[kPpuKeyLength] = {};
    EXPECT_EQ(ReadContentKeyFile(dir.File("content.key").c_str(), key), PpuKeyResult::Ok);
    EXPECT_TRUE(std::equal(key, key + kPpuKeyLength, pkgtest::ContentKey()));
}

// The same through ppu-tool, under a time limit of its own so that a regression that waits
// on the FIFO fails (exit 124) instead of hanging the suite: the package, the content key
// and the trust anchor each named as a FIFO, a folder and /dev/null.
TEST_F(ToolFiles, InspectRefusesAFifoAFolderAndADeviceForEveryFile) {
    const std::string package = dir_.File("out/FW.ppu");
    std::string log;
    ASSERT_EQ(Build(package, &log), 0) << log;
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string key = ShellQuote(dir_.File("content.key"));
    const std::string anchor = ShellQuote(dir_.File("anchor.pem"));
    for (const std::string& odd : {fifo, dir_.File("out"), std::string("/dev/null")}) {
        struct Case {
            std::string key, anchor, package;
            bool anchorCase;
        };
        const Case cases[] = {{ShellQuote(odd), anchor, package, false},
                              {key, ShellQuote(odd), package, true},
                              {key, anchor, odd, false}};
        for (const Case& c : cases) {
            if (c.anchorCase && !kTrustAnchorOverrideAllowed) {
                continue;  // this build reads no trust anchor file at all
            }
            std::string output;
            const int rc =
                RunCommand("timeout 20 env PAVO_TRUST_ANCHOR_FILE=" + c.anchor +
                               " PAVO_CONTENT_KEY_FILE=" + c.key + " " + ShellQuote(PPU_TOOL_PATH) +
                               " inspect " + ShellQuote(c.package),
                           &output);
            EXPECT_EQ(rc, 1) << odd << ": " << output;
            EXPECT_NE(output.find(odd), std::string::npos) << "names the file: " << output;
            // A folder as the package keeps its own answer: it cannot be opened as one.
            if (odd != dir_.File("out") || c.package != odd) {
                EXPECT_NE(output.find("regular file"), std::string::npos) << output;
            }
        }
    }
    // Regular files still open, where this build trusts the test's signing key.
    if (kTrustAnchorOverrideAllowed) {
        std::string output;
        EXPECT_EQ(Inspect(package, &output), 0) << output;
    }
}

}  // namespace
