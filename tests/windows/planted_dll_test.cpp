// A program outside the library's folder loads PavoDFUUpgrade.dll by its absolute path and
// lists the terminals, with DLLs planted in its working directory under the names of every
// DLL the library could load (planted_mark.dll copied as libpavo_platform.dll, ctvelt32.dll,
// libpavo_sim.dll and the compiler's runtime DLLs). None of them may be loaded; the
// genuine ones must still be found where they are installed.
//
//   planted_dll_test --control MARK_DLL --library FOLDER [--ctapi PATH] [--unloaded PATH]
//
// --control: a copy of the planted DLL loaded on purpose first, to show that a loaded plant
// leaves its mark. --ctapi: the CT-API library that must be the one loaded. --unloaded: a
// library that is loaded (it leaves its mark) but must not stay loaded.
#include <windows.h>

#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

namespace {

int g_failures = 0;

void fail(const std::wstring& what) {
    std::fprintf(stderr, "FAILED: %ls\n", what.c_str());
    ++g_failures;
}

std::wstring normalized(std::wstring path) {
    for (wchar_t& c : path) {
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    }
    return path;
}

std::wstring module_path(HMODULE module) {
    if (module == nullptr) {
        return L"none";
    }
    wchar_t path[MAX_PATH] = {};
    return GetModuleFileNameW(module, path, MAX_PATH) > 0 ? path : L"";
}

std::wstring file_name(const std::wstring& path) {
    return path.substr(path.find_last_of(L"\\/") + 1);
}

std::vector<std::wstring> marks() {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(L"*.ran", &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        found.push_back(entry.cFileName);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

void clear_marks() {
    for (const std::wstring& mark : marks()) {
        DeleteFileW(mark.c_str());
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring control, library_folder, ctapi, unloaded;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring option = argv[i];
        (option == L"--control"    ? control
         : option == L"--library"  ? library_folder
         : option == L"--ctapi"    ? ctapi
         : option == L"--unloaded" ? unloaded
                                   : control) = argv[i + 1];
    }
    if (control.empty() || library_folder.empty()) {
        std::fprintf(stderr, "usage: planted_dll_test --control MARK_DLL --library FOLDER ...\n");
        return 2;
    }
    clear_marks();

    // A plant that is loaded leaves its mark: without it this test could not fail.
    HMODULE plant = LoadLibraryW(control.c_str());
    if (plant == nullptr || marks() != std::vector<std::wstring>{file_name(control) + L".ran"}) {
        fail(L"the control plant " + control + L" left no mark");
    }
    if (plant != nullptr) {
        FreeLibrary(plant);
    }
    clear_marks();

    const std::wstring dll = library_folder + L"\\PavoDFUUpgrade.dll";
    HMODULE library = LoadLibraryW(dll.c_str());
    if (library == nullptr) {
        fail(L"LoadLibraryW(" + dll + L") failed: " + std::to_wstring(GetLastError()));
        for (const std::wstring& mark : marks()) {
            fail(L"a planted DLL was loaded: " + mark);
        }
        return 1;
    }
    const std::wstring platform = module_path(GetModuleHandleW(L"libpavo_platform.dll"));
    if (normalized(platform) != normalized(library_folder + L"\\libpavo_platform.dll")) {
        fail(L"the platform DLL came from '" + platform + L"', not from the library's folder");
    }
    using ListFn = unsigned (*)(char*, unsigned*, char*, unsigned*);
    auto list = reinterpret_cast<ListFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "ListVELTDevices")));
    unsigned names = 0;
    unsigned serials = 0;
    if (list == nullptr || list(nullptr, &names, nullptr, &serials) != 0) {
        fail(L"ListVELTDevices did not answer 0");
    }
    if (!ctapi.empty()) {
        const std::wstring loaded = module_path(GetModuleHandleW(L"ctvelt32.dll"));
        if (normalized(loaded) != normalized(ctapi)) {
            fail(L"the CT-API library loaded is '" + loaded + L"', not " + ctapi);
        }
    }
    std::vector<std::wstring> left = marks();
    if (!unloaded.empty()) {
        const std::wstring mark = file_name(unloaded) + L".ran";
        bool loaded = false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            if (*it == mark) {
                loaded = true;
                left.erase(it);
                break;
            }
        }
        if (!loaded) {
            fail(unloaded + L" was never loaded");
        }
        if (GetModuleHandleW(unloaded.c_str()) != nullptr) {
            fail(unloaded + L" lacks the CT-API calls but stayed loaded");
        }
    }
    for (const std::wstring& mark : left) {
        fail(L"a planted DLL was loaded: " + mark);
    }
    clear_marks();
    FreeLibrary(library);
    std::printf("%s\n", g_failures == 0 ? "no planted DLL loaded" : "planted DLLs loaded");
    return g_failures == 0 ? 0 : 1;
}
