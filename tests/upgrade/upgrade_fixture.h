// A simulated PC with the library loaded and a stand-in for the wizard's window that
// forwards every device notice to ConfigurationChange, as the wizard does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/sim.h"

namespace pavo::test {

using Bytes = std::vector<std::uint8_t>;

struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

Status status_now();

// A firmware image: `payload_size` bytes whose legacy header (word 0x00000005) carries the
// version word `version` at offset 224, followed by a DFU suffix for `product`.
Bytes make_image(std::size_t payload_size, std::uint16_t product = 0x1302,
                 std::uint16_t version = 0x0501);

class UpgradeFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Activates a scenario with these terminal objects (JSON, comma-separated).
    void activate(const std::string& terminals, double time_scale = 0.001);

    // Starts a download of `image` to `serial`; the result of PavoDeviceFirmwareUpgrade.
    std::uint32_t start(const std::string& serial, const Bytes& image,
                        const std::string& backup = "");
    // Waits until the run is over for a caller (phase 3 or a final status code) and the
    // worker has released everything; the status at that moment.
    Status finish();
    // Every status value published while the run went on, in order (from the wait hook and
    // the polling), without repeats.
    const std::vector<Status>& history() const { return history_; }

    std::filesystem::path temp(const std::string& name) const { return dir_ / name; }

  private:
    std::vector<platform::Handle> registrations_;
    std::vector<Status> history_;
    PpuMember member_{};
    Bytes image_;
    std::filesystem::path dir_;
};

Bytes read_file(const std::filesystem::path& path);
Bytes payload_of(const Bytes& image);

}  // namespace pavo::test
