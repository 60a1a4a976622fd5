/* Loads libPavoDFUUpgrade.so (PavoDFUUpgrade.dll on Windows) as a separate C program would:
 * dlopen or LoadLibrary, look the six exports up by name, call them through plain function
 * pointers. Exit status 0 when every check holds; each failed check is printed. */
#include <stdio.h>
#ifdef _WIN32
#include <string.h>
#include <windows.h>
/* The shims keep the POSIX call sites unchanged. LoadLibraryA takes no flags, so both are defined
   as 0 and dropped. */
#define RTLD_NOW 0
#define RTLD_LOCAL 0
static void* dlopen(const char* path, int flags) {
    (void)flags;
    return (void*)LoadLibraryA(path);
}
/* GetProcAddress returns a function pointer. memcpy moves its bits into a void* instead of casting
   between function and object pointer types. */
static void* dlsym(void* library, const char* name) {
    FARPROC procedure = GetProcAddress((HMODULE)library, name);
    void* address;
    memcpy(&address, &procedure, sizeof address);
    return address;
}
static void dlclose(void* library) {
    FreeLibrary((HMODULE)library);
}
/* The static buffer stays valid after the function returns, but each call overwrites it.
   Thirty-two bytes hold the prefix, any 32-bit error number and the NUL. */
static const char* dlerror(void) {
    static char text[32];
    snprintf(text, sizeof text, "Windows error %lu", (unsigned long)GetLastError());
    return text;
}
#else
#include <dlfcn.h>
#endif
#include <string.h>

#include "PavoDFUUpgrade.h"

typedef uint32_t (*ListFn)(char*, uint32_t*, char*, uint32_t*);
typedef uint32_t (*VersionFn)(const char*, uint32_t, int32_t*, int32_t*, int32_t*, uint16_t*,
                              char*);
typedef uint32_t (*AttributesFn)(const char*, uint32_t, uint32_t*);
typedef uint32_t (*UpgradeFn)(const char*, uint32_t, const PpuMember*, const char*);
typedef uint32_t (*StatusFn)(int32_t*, int32_t*, int32_t*, int32_t*);
typedef uint32_t (*ChangeFn)(uint32_t, const void*);

static int failures = 0;

/* A failure is recorded and the run goes on, so one run reports every failed check. got is printed
   in decimal and in hex. */
static void expect(int ok, const char* what, unsigned long got) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s (got %lu / 0x%lX)\n", what, got, got);
        failures++;
    }
}

/* A missing export is counted through expect with got 0. The caller checks failures once all six
   lookups are done. */
static void* find(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    expect(symbol != NULL, name, 0);
    return symbol;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: abi_test path/to/libPavoDFUUpgrade.so\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    ListFn list;
    VersionFn version;
    AttributesFn attributes;
    UpgradeFn upgrade;
    StatusFn status;
    ChangeFn change;
    /* POSIX: a pointer from dlsym converts to a function pointer. */
    *(void**)&list = find(library, "ListVELTDevices");
    *(void**)&version = find(library, "GetwBCDDeviceFWVersion");
    *(void**)&attributes = find(library, "GetDFUAttributes");
    *(void**)&upgrade = find(library, "PavoDeviceFirmwareUpgrade");
    *(void**)&status = find(library, "GetUpgradeStatus");
    *(void**)&change = find(library, "ConfigurationChange");
    /* Calling through a null pointer would crash, so the remaining checks run only when all six
       exports were found. */
    if (failures != 0) {
        return 1;
    }

    /* The values start at -1, so the check proves that GetUpgradeStatus wrote 0 to each of the
       four outputs. */
    int32_t values[4] = {-1, -1, -1, -1};
    expect(status(&values[0], &values[1], &values[2], &values[3]) == 0, "GetUpgradeStatus", 1);
    for (int i = 0; i < 4; ++i) {
        expect(values[i] == 0, "status value after load", (unsigned long)values[i]);
    }

    uint32_t products = 0, serials = 0;
    uint32_t r = list(NULL, &products, NULL, &serials);
    expect(r == 0, "ListVELTDevices result", r);
    expect(products == 1, "product list size on an empty PC", products);
    expect(serials == 1, "serial list size on an empty PC", serials);
    /* Leaving out the product size pointer must be refused with 487 rather than dereferenced. */
    r = list(NULL, NULL, NULL, &serials);
    expect(r == 487, "ListVELTDevices without a size pointer", r);

    /* The array holds 16 characters and the NUL. Passing 17 as the length is the over-long case,
       and passing 16 is the right one. */
    char serial[17] = "ABCD1234EFGH5678";
    uint8_t image[64];
    memset(image, 0, sizeof image);
    PpuMember member;
    memset(&member, 0, sizeof member);
    member.kind = PPU_KIND_FILE;
    member.data = image;
    member.size = 0;
    r = upgrade(serial, 17, &member, NULL);
    expect(r == UPG_E_MEMORY, "serial length 17", r);
    /* With the serial length right, a size of 0 must give 1006. A 64-byte all-zero image must then
       fail its CRC check. */
    r = upgrade(serial, 16, &member, NULL);
    expect(r == 1006, "image of length 0", r);
    member.size = sizeof image;
    r = upgrade(serial, 16, &member, NULL);
    expect(r == UPG_E_FILE_CRC, "image with a wrong CRC", r);

    uint32_t bm = 0;
    r = attributes(serial, 17, &bm);
    expect(r == UPG_E_MEMORY, "GetDFUAttributes with serial length 17", r);
    r = attributes(serial, 16, &bm);
    expect(r == UPG_E_CONNECT, "GetDFUAttributes without a terminal", r);

    int32_t fw = 0, loader = 0, model = 0;
    uint16_t number = 0;
    char data[PAVO_MANUFACTURER_DATA_SIZE];
    r = version(serial, 16, &fw, &loader, &model, &number, NULL);
    /* A null manufacturer-data buffer is refused with all bits set. With a buffer, the same call
       gets as far as failing with UPG_E_CONNECT. */
    expect(r == 0xFFFFFFFFu, "GetwBCDDeviceFWVersion without a data buffer", r);
    r = version(serial, 16, &fw, &loader, &model, &number, data);
    expect(r == UPG_E_CONNECT, "GetwBCDDeviceFWVersion without a terminal", r);

    /* ConfigurationChange must return 0 both for a device-interface arrival header and for a null
       data pointer. */
    PavoDeviceBroadcastHeader header = {sizeof header, PAVO_DBT_DEVTYP_DEVICEINTERFACE, 0};
    r = change(PAVO_DBT_DEVICEARRIVAL, &header);
    expect(r == 0, "ConfigurationChange", r);
    r = change(PAVO_DBT_DEVICEARRIVAL, NULL);
    expect(r == 0, "ConfigurationChange without data", r);

    dlclose(library);
    if (failures == 0) {
        printf("all exports behave as a separate program expects\n");
    }
    return failures == 0 ? 0 : 1;
}
