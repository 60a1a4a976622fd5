/* A C program built against the installed library alone (through pkg-config or
 * find_package): lists the attached terminals and reads each one's versions. Prints one line
 * per terminal, "SERIAL firmware 0xFFFF loader 0xLLLL"; exit 0 only when every call
 * succeeded. */
#include <PavoDFUUpgrade.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int print_versions(const char* serial) {
    int32_t firmware = 0, loader = 0, model = 0;
    uint16_t number = 0;
    char data[PAVO_MANUFACTURER_DATA_SIZE];
    uint32_t r = GetwBCDDeviceFWVersion(serial, PAVO_SERIAL_LENGTH, &firmware, &loader, &model,
                                        &number, data);
    if (r != 0) {
        fprintf(stderr, "GetwBCDDeviceFWVersion(%s) failed: %lu\n", serial, (unsigned long)r);
        return 1;
    }
    printf("%s firmware 0x%04lX loader 0x%04lX\n", serial, (unsigned long)firmware,
           (unsigned long)loader);
    return 0;
}

int main(void) {
    uint32_t names_size = 0, serials_size = 0;
    uint32_t r = ListVELTDevices(NULL, &names_size, NULL, &serials_size);
    if (r != 0) {
        fprintf(stderr, "ListVELTDevices (sizes) failed: %lu\n", (unsigned long)r);
        return 1;
    }
    char* names = calloc(names_size, 1);
    char* serials = calloc(serials_size, 1);
    if (names == NULL || serials == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    r = ListVELTDevices(names, &names_size, serials, &serials_size);
    int failures = r != 0;
    if (r != 0) {
        fprintf(stderr, "ListVELTDevices failed: %lu\n", (unsigned long)r);
    }
    for (const char* serial = serials; r == 0 && *serial != '\0'; serial += strlen(serial) + 1) {
        failures += print_versions(serial);
    }
    free(names);
    free(serials);
    return failures == 0 ? 0 : 1;
}
