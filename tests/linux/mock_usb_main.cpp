// pavo-mock-usb: runs a command with the simulated terminals of a scenario on umockdev's
// mocked USB bus, so that real host software (the wizard on PAVO_PLATFORM=linux, dfu-util)
// can be tried against them without a terminal. Run it under umockdev-wrapper:
//
//   umockdev-wrapper pavo-mock-usb SCENARIO.json [--save-flash SERIAL=FILE] -- COMMAND [ARG...]
//
// Afterwards it prints what each terminal ended with; --save-flash writes a terminal's
// flash (what an upload would read) to FILE, for a comparison with the image.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mock_usb_bus.h"

extern char** environ;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: umockdev-wrapper pavo-mock-usb SCENARIO.json [--save-flash SERIAL=FILE] "
                 "-- COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    std::string scenario_path = argv[1];
    std::vector<std::pair<std::string, std::string>> saves;
    int command_at = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            command_at = i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--save-flash") == 0 && i + 1 < argc) {
            std::string value = argv[++i];
            std::size_t equals = value.find('=');
            if (equals == std::string::npos) {
                return usage();
            }
            saves.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            continue;
        }
        return usage();
    }
    if (command_at == 0 || command_at >= argc) {
        return usage();
    }
    std::ifstream in(scenario_path);
    if (!in) {
        std::fprintf(stderr, "pavo-mock-usb: cannot read %s; check the path.\n",
                     scenario_path.c_str());
        return 2;
    }
    std::string scenario{std::istreambuf_iterator<char>(in), {}};
    std::string error;
    auto bus = pavo::mockusb::MockUsbBus::create(scenario, error);
    if (!bus) {
        std::fprintf(stderr, "pavo-mock-usb: %s\n", error.c_str());
        return 2;
    }

    pid_t pid = 0;
    int spawn_error =
        posix_spawnp(&pid, argv[command_at], nullptr, nullptr, argv + command_at, environ);
    if (spawn_error != 0) {
        std::fprintf(stderr, "pavo-mock-usb: cannot start %s: %s\n", argv[command_at],
                     std::strerror(spawn_error));
        return 2;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;

    for (const std::string& serial : bus->serials()) {
        pavo::sim::TerminalInfo info;
        bus->terminal_info(serial, info);
        std::fprintf(stderr,
                     "pavo-mock-usb: terminal %s: %s, %s mode, DFU state %u status %u, "
                     "%zu bytes downloaded, %zu bytes of flash, appeared %d times\n",
                     serial.c_str(), info.present ? "on the bus" : "off the bus",
                     info.in_dfu ? "DFU" : "application", info.state, info.status,
                     info.received.size(), info.flash.size(), bus->appearances(serial));
        for (const auto& [save_serial, file] : saves) {
            if (save_serial != serial) {
                continue;
            }
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(info.flash.data()),
                      static_cast<std::streamsize>(info.flash.size()));
            if (!out) {
                std::fprintf(stderr, "pavo-mock-usb: cannot write %s.\n", file.c_str());
                exit_code = exit_code == 0 ? 1 : exit_code;
            }
        }
    }
    return exit_code;
}
