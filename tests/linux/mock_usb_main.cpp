// pavo-mock-usb: runs a command with the simulated terminals of a scenario on umockdev's
// mocked USB bus, so that real host software (the wizard on PAVO_PLATFORM=linux, dfu-util)
// can be tried against them without a terminal. Run it under umockdev-wrapper:
//
//   umockdev-wrapper pavo-mock-usb SCENARIO.json [--save-flash SERIAL=FILE]
//       [--save-received SERIAL=FILE] [--ct-relay RELAY.so] -- COMMAND [ARG...]
//
// Afterwards it prints what each terminal ended with; --save-flash writes a terminal's
// flash (what an upload would read) to FILE, --save-received the bytes of its last download,
// for a comparison with the image.
//
// --ct-relay gives the command the CT-API library RELAY.so (libpavo_ctapi_relay.so), which
// forwards every CT-API call to this tool; the tool answers with the simulated CT-API
// library that PAVO_CTAPI_LIBRARY names here (libctvelt32.so of the simulator). So "com"
// terminals are COM-port terminals for the command in application mode and USB devices in
// DFU mode.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctapi_relay.h"
#include "mock_usb_bus.h"
#include "pavo/platform/ctapi.h"
#include "pavo/sim/sim.h"

extern char** environ;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: umockdev-wrapper pavo-mock-usb SCENARIO.json [--save-flash SERIAL=FILE] "
                 "[--save-received SERIAL=FILE] [--ct-relay RELAY.so] -- COMMAND [ARG...]\n");
    return 2;
}

struct Save {
    bool received;  // else the flash
    std::string serial;
    std::string file;
};

// The command's environment: ours, with the CT-API library and socket of the relay.
std::vector<std::string> command_environment(const std::string& relay_library,
                                             const std::string& socket_path) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (!relay_library.empty() &&
            (text.starts_with("PAVO_CTAPI_LIBRARY=") ||
             text.starts_with(std::string(pavo::mockusb::kCtRelaySocketVariable) + "="))) {
            continue;
        }
        result.push_back(std::move(text));
    }
    if (!relay_library.empty()) {
        result.push_back("PAVO_CTAPI_LIBRARY=" + relay_library);
        result.push_back(std::string(pavo::mockusb::kCtRelaySocketVariable) + "=" + socket_path);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    std::string scenario_path = argv[1];
    std::vector<Save> saves;
    std::string relay_library;
    int command_at = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            command_at = i + 1;
            break;
        }
        const bool flash = std::strcmp(argv[i], "--save-flash") == 0;
        if ((flash || std::strcmp(argv[i], "--save-received") == 0) && i + 1 < argc) {
            std::string value = argv[++i];
            std::size_t equals = value.find('=');
            if (equals == std::string::npos) {
                return usage();
            }
            saves.push_back({!flash, value.substr(0, equals), value.substr(equals + 1)});
            continue;
        }
        if (std::strcmp(argv[i], "--ct-relay") == 0 && i + 1 < argc) {
            relay_library = argv[++i];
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
    std::unique_ptr<pavo::mockusb::CtRelayServer> relay;
    std::unique_ptr<pavo::mockusb::MockUsbBus> bus;
    if (relay_library.empty()) {
        bus = pavo::mockusb::MockUsbBus::create(scenario, error);
    } else if (!pavo::sim::activate_scenario_text(scenario, &error)) {
        bus = nullptr;
    } else if (pavo::platform::ctapi() == nullptr) {
        error = std::string("--ct-relay needs the simulated CT-API library here: cannot load ") +
                pavo::platform::ctapi_library_name() +
                "; set PAVO_CTAPI_LIBRARY to the build's simulator/ct/libctvelt32.so.";
    } else if ((relay = pavo::mockusb::CtRelayServer::start(error)) != nullptr) {
        bus = pavo::mockusb::MockUsbBus::create_on_active_simulator(error);
    }
    if (!bus) {
        std::fprintf(stderr, "pavo-mock-usb: %s\n", error.c_str());
        return 2;
    }

    std::vector<std::string> environment =
        command_environment(relay_library, relay ? relay->socket_path() : std::string());
    std::vector<char*> environment_pointers;
    for (std::string& entry : environment) {
        environment_pointers.push_back(entry.data());
    }
    environment_pointers.push_back(nullptr);
    pid_t pid = 0;
    int spawn_error = posix_spawnp(&pid, argv[command_at], nullptr, nullptr, argv + command_at,
                                   environment_pointers.data());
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
        for (const Save& save : saves) {
            if (save.serial != serial) {
                continue;
            }
            const std::vector<std::uint8_t>& bytes = save.received ? info.received : info.flash;
            std::ofstream out(save.file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "pavo-mock-usb: cannot write %s.\n", save.file.c_str());
                exit_code = exit_code == 0 ? 1 : exit_code;
            }
        }
    }
    for (const Save& save : saves) {
        const std::vector<std::string> serials = bus->serials();
        if (std::find(serials.begin(), serials.end(), save.serial) == serials.end()) {
            std::fprintf(stderr, "pavo-mock-usb: no terminal %s on the bus; nothing saved to %s.\n",
                         save.serial.c_str(), save.file.c_str());
            exit_code = exit_code == 0 ? 1 : exit_code;
        }
    }
    return exit_code;
}
