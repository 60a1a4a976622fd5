// The build step that turns strings.tsv into the program's table must refuse a broken
// table rather than let a wrong or garbled text reach the user.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string instead
// of an exception, which is what the assertion in SetUp depends on.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the tool on `table`; returns its exit status.
int run_tool(const std::string& table, const fs::path& output) {
    // The table is written beside the output under the output's name plus ".tsv", so "bad0.cpp" is
    // fed from "bad0.cpp.tsv" and each case has its own input.
    const fs::path input = output.string() + ".tsv";
    std::ofstream(input, std::ios::binary) << table;
    // Single quotes keep paths with blanks as one shell word. The tool's stderr is discarded so
    // that the expected refusals do not flood the test log.
    const std::string command = std::string("'") + MAKE_STRING_TABLE + "' '" + input.string() +
                                "' '" + output.string() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // A tool killed by a signal gives -1, so a crash is never taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StringTableTool : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the folder name keeps test runs that happen at the same time from
        // sharing files.
        dir_ = fs::temp_directory_path() / ("pavo_strings_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        table_ = read_file(STRINGS_TSV);
        // An empty read means STRINGS_TSV could not be read, and every test built on it would be
        // meaningless.
        ASSERT_FALSE(table_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The shipped table with `from` replaced by `to` once.
    std::string edited(const std::string& from, const std::string& to) const {
        std::string copy = table_;
        const auto at = copy.find(from);
        // A pattern that no longer occurs fails the test here. Otherwise the unedited table would
        // go to the tool, be accepted, and the refusal test would fail for the wrong reason.
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) {
            copy.replace(at, from.size(), to);
        }
        return copy;
    }

    fs::path dir_;
    std::string table_;
};

TEST_F(StringTableTool, AcceptsTheShippedTable) {
    const fs::path out = dir_ / "ok.cpp";
    EXPECT_EQ(run_tool(table_, out), 0);
    const std::string code = read_file(out);
    // The generated code has to reach row 389 (French row 193 at offset 196) and go no further.
    EXPECT_NE(code.find("/* 389 */"), std::string::npos);
    EXPECT_EQ(code.find("/* 390 */"), std::string::npos);
}

TEST_F(StringTableTool, RefusesBrokenTables) {
    struct Case {
        const char* what;
        std::string table;
    };
    // Each case breaks exactly one rule. "table cut short" keeps everything up to and including
    // the newline before key 193.
    const Case cases[] = {
        {"missing row", edited("97\t\"Product Information\"", "#")},
        {"row out of order", edited("\n96\t", "\n95\t")},
        {"unknown escape", edited("\"Device\"", "\"Dev\\tice\"")},
        {"unclosed quote", edited("\"Device\"\t", "\"Device\t")},
        {"Windows-1252 byte", edited("\"Device\"", "\"Ger\xE4t\"")},
        {"missing French text", edited("\t\"Appareil\"", "")},
        {"table cut short", table_.substr(0, table_.find("\n193\t") + 1)},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path out = dir_ / ("bad" + std::to_string(index++) + ".cpp");
        EXPECT_NE(run_tool(c.table, out), 0) << c.what;
        // A refused table must leave no output file behind, so no stale or partial table can be
        // compiled.
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
}

}  // namespace
