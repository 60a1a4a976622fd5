// The support trace of a whole run, with a backup, on every road: it shows the requests,
// their sizes and the status replies, and never a byte of the firmware sent or read back.
// The trace is on for this whole program (PAVO_TRACE, read once per process, set before
// main); each run's lines are caught by sending stderr to a file while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "dfu/dfu_file.h"
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

// The trace is read once, at the first request: on for this whole program.
[[maybe_unused]] const int kTraceOn = ::setenv("PAVO_TRACE", "1", 1);

Bytes random_bytes(std::size_t size, std::uint32_t start) {
    std::mt19937 generator(start);
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator() & 0xFF);
    }
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// An image whose payload is random past its legacy header, so that any 8 of its bytes in a
// row are its own and no accident of the trace's other numbers.
Bytes random_image(std::size_t payload_size, std::uint16_t product) {
    Bytes image = make_image(payload_size, product);
    const Bytes noise = random_bytes(payload_size, 2718);
    for (std::size_t i = 4; i < payload_size; ++i) {
        if (i != 224 && i != 225) {
            image[i] = noise[i];
        }
    }
    // The bytes changed: give the file its CRC again.
    const std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), image.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        image[image.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

// The first 8-byte window of `secret` that `trace` shows, in hex as the trace writes bytes
// ("0a 1b ...") or run together; empty when there is none.
std::string shown_window(const std::string& trace, const Bytes& secret) {
    std::string lower = trace;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string packed;
    std::copy_if(lower.begin(), lower.end(), std::back_inserter(packed),
                 [](char c) { return c != ' '; });
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        const std::string run = hex(Bytes(secret.begin() + static_cast<std::ptrdiff_t>(i),
                                          secret.begin() + static_cast<std::ptrdiff_t>(i + 8)));
        std::string spaced;
        for (std::size_t k = 0; k < run.size(); k += 2) {
            spaced += (k == 0 ? "" : " ") + run.substr(k, 2);
        }
        if (lower.find(spaced) != std::string::npos || packed.find(run) != std::string::npos) {
            return spaced;
        }
    }
    return {};
}

// Sends this process's stderr to a file until destroyed; the file's text is what was written.
class CapturedStderr {
  public:
    explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        const Bytes bytes = read_file(file_);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

struct Road {
    const char* name;
    std::string terminal;  // the flash member and `closing` follow
    const char* closing;
    const char* serial;
    const char* requests;  // what the trace must show of this road's requests
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

class TracedRun : public UpgradeFixture, public ::testing::WithParamInterface<Road> {};

TEST_P(TracedRun, ShowsRequestsAndStatusButNoFirmware) {
    const Road& road = GetParam();
    // The old flash (what the backup reads back) is random too, past its legacy header word.
    Bytes flash = random_bytes(3000, 31415);
    std::fill(flash.begin(), flash.begin() + 4, std::uint8_t{0});
    flash[0] = 0x05;
    activate(road.terminal + R"("flash": ")" + hex(flash) + "\"" + road.closing);
    const Bytes image = random_image(6000, 0x1302);
    std::string trace;
    Status end;
    {
        CapturedStderr captured(temp("trace.txt"));
        ASSERT_EQ(start(road.serial, image, temp("old.bak").string()), 0u);
        end = finish();
        trace = captured.text();
    }
    ASSERT_EQ(end.code, 0) << trace;
    ASSERT_EQ(read_file(temp("old.bak")).size(), flash.size() + 16) << "no whole backup";

    // The trace is there and tells what support needs: each request and the status replies.
    EXPECT_NE(trace.find("pavo-trace: "), std::string::npos) << "no trace at all";
    EXPECT_NE(trace.find(road.requests), std::string::npos) << trace;
    EXPECT_NE(trace.find("upgrade phase 1"), std::string::npos) << trace;

    EXPECT_EQ(shown_window(trace, payload_of(image)), "") << "the trace shows firmware";
    EXPECT_EQ(shown_window(trace, flash), "") << "the trace shows the backup's bytes";
}

// The driver road: its GETSTATUS replies (six bytes, shown) and its blocks (sizes only); over
// WinUSB the DFU_GETSTATUS control request (class, interface, request 3) and its reply.
INSTANTIATE_TEST_SUITE_P(
    Roads, TracedRun,
    ::testing::Values(
        Road{"driver",
             R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product_id": "0x1302", )", "}",
             "ABCD1234EFGH5678", "driver request 0x0031245e in 0 [] -> result 0, out 6 ["},
        Road{"winusb",
             R"({"road": "winusb", "serial": "WINUSB0000000001", "mode": "dfu",
                 "dfu": {"product": "DFU PID_1302", "attributes": "0x0B"}, )",
             "}", "WINUSB0000000001", "control request type 0xa1 request 3 value 0x0000"},
        Road{"com",
             R"({"road": "com", "serial": "1A2B3C4D5E6F7081", "product_id": "0x1302",
                 "com_port": 3, "pin_replies": ["90 00"],
                 "dfu_mode": {"road": "winusb", "dfu": {"attributes": "0x0B"}, )",
             "}}", "1A2B3C4D5E6F7081", "CT_data terminal 3"},
        Road{"lan",
             R"({"road": "lan", "serial": "90A1B2C3D4E5F607", "product_id": "0x1302",
                 "adapter_instance": "0012", "ip_address": "10.0.0.254",
                 "dfu_mode": {"road": "driver", "dfu": {"attributes": "0x07"}, )",
             "}}", "90A1B2C3D4E5F607", "CT_data terminal 17920"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pavo::test
