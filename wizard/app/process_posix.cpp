#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/process_setup.h"
#include "console/console_wizard.h"
#include "pavo/environment.h"

namespace pavo::wizard {

namespace {

void on_cancel_signal(int) {
    RequestConsoleCancel();  // an atomic counter: safe in a signal handler
}

// Output nobody reads any more (a pipe into `head` that ended: SIGPIPE) fails quietly
// instead of killing the process.
void ignore_lost_output() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> read_setting(const char* name) {
    const char* value = pavo::environment_setting(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void write_setting(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void catch_cancel_signals() {
    struct sigaction action {};
    action.sa_handler = on_cancel_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed SSH session or terminal window is taken like SIGTERM.
    sigaction(SIGHUP, &action, nullptr);
    ignore_lost_output();
}

void keep_window_past_hangup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, nullptr);
    ignore_lost_output();
}

bool stdout_is_terminal() {
    return isatty(1) != 0;
}

void keep_libraries_out_of_working_directory() {
    // The dynamic linker never searches the working directory for a bare name.
}

ConsoleText::ConsoleText() = default;
ConsoleText::~ConsoleText() = default;

}  // namespace pavo::wizard
