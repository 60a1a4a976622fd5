// Runs a program with the process's limited token, as a user without administrator rights
// starts it. Wine starts every program elevated, and an elevated program ignores the
// layer's test settings (PAVO_PLATFORM, PAVO_SIM_LIBRARY), so the tests that use them run
// through this. Usage: run_limited program [arguments…]; the exit code is the program's.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_limited program [arguments...]\n");
        return 2;
    }
    std::wstring command;
    for (int i = 1; i < argc; ++i) {
        command += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        std::fprintf(stderr, "run_limited: OpenProcessToken failed: %lu\n", GetLastError());
        return 3;
    }
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size);
    if (type != TokenElevationTypeFull ||
        !GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size)) {
        std::fprintf(stderr, "run_limited: this process has no limited token to hand on\n");
        return 3;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessAsUserW(linked.LinkedToken, nullptr, command.data(), nullptr, nullptr, TRUE,
                              0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "run_limited: cannot start %ls: %lu\n", argv[1], GetLastError());
        return 3;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
