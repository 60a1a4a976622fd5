#include <windows.h>

#include <shellapi.h>
#include <stdlib.h>

#include <filesystem>

#include "app/process_setup.h"
#include "console/console_wizard.h"
#include "ui/file_path.h"

namespace pavo::wizard {

namespace {

std::string utf8_of(const wchar_t* text) {
    return path_text(std::filesystem::path(text));
}

std::wstring wide_of(const std::string& text) {
    return utf8_path(text).native();
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            RequestConsoleCancel();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows ends the process as soon as this returns, and a few seconds later if it
            // does not: hold on, so that the download gets every moment there is. The
            // program's own end (ExitProcess) ends this thread too.
            RequestConsoleCancel();
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

bool is_console(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8_of(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

std::optional<std::string> read_setting(const char* name) {
    const wchar_t* value = _wgetenv(wide_of(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return utf8_of(value);
}

void write_setting(const char* name, const std::string& value) {
    _wputenv_s(wide_of(name).c_str(), wide_of(value).c_str());
}

void catch_cancel_signals() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void keep_window_past_hangup() {
    // A window program has no console whose closing could end it, and a write to a closed
    // pipe fails with an error on Windows rather than ending the process.
}

bool stdout_is_terminal() {
    return is_console(STD_OUTPUT_HANDLE);
}

void keep_libraries_out_of_working_directory() {
    // A bare name is then looked for in the program's folder and System32 only. The library
    // finds the maker's CT-API library itself, in the folders a real installation uses (PATH
    // among them), and loads it by its full path. Windows 7 without its update KB2533623 lacks
    // the call: there an empty DLL directory at least takes the working directory out.
    using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
    const auto set_default = reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (set_default == nullptr || !set_default(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        SetDllDirectoryW(L"");
    }
    SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
}

void show_window_later_notice() {
    MessageBoxW(nullptr,
                L"The window of the VELT 510 vita firmware-upgrade wizard comes with a later "
                L"version. Until then, run the wizard from a command prompt (cmd.exe or "
                L"PowerShell):\n\n"
                L"    velt-510-vita --list\n"
                L"    velt-510-vita --headless --serial SERIAL --package FILE.ppu\n\n"
                L"velt-510-vita --help lists every option.",
                L"VELT 510 vita", MB_OK | MB_ICONINFORMATION);
}

bool has_standard_output() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN;
}

ConsoleText::ConsoleText() {
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
        previous_ = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
    }
}

ConsoleText::~ConsoleText() {
    if (previous_ != 0) {
        SetConsoleOutputCP(previous_);
    }
}

}  // namespace pavo::wizard
