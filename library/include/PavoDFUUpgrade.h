/* PavoDFUUpgrade: the firmware-upgrade library for VELT terminals.
 *
 * The six functions below are the library's whole contract. Every result is an unsigned
 * 32-bit value: 0 for success, a UPG_E_* code (pavo/result_codes.h) or a Windows system
 * error number (pavo/win_errors.h). All calls come from one thread of the caller; a started
 * download runs on the library's own worker and reports through GetUpgradeStatus. */
#ifndef PAVO_DFU_UPGRADE_H
#define PAVO_DFU_UPGRADE_H

#include <stdint.h>

#include "pavo/device_notice.h"
#include "pavo/ppu_member.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "pavo/win_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The DLL's export list is its .def file; elsewhere the symbols' visibility decides. */
#if defined(PAVO_BUILDING_LIBRARY) && !defined(_WIN32)
#define PAVO_API __attribute__((visibility("default")))
#else
#define PAVO_API
#endif

/* Length of the serial number of a terminal, the key every export finds a terminal by. */
#define PAVO_SERIAL_LENGTH 16
/* Size of the manufacturer-data buffer of GetwBCDDeviceFWVersion. */
#define PAVO_MANUFACTURER_DATA_SIZE 130

/* Lists the connected terminals as two parallel lists of NUL-terminated texts (product
 * names and serial numbers), each closed by an empty entry. The sizes are capacities on
 * entry and the bytes needed on return; pass null buffers first to learn them, then
 * zero-filled buffers of exactly those sizes. */
PAVO_API uint32_t ListVELTDevices(char* productNames, uint32_t* productNamesSize,
                                  char* serialNumbers, uint32_t* serialNumbersSize);

/* Reads the firmware and loader versions, the model code, the CT-API terminal number and
 * the manufacturer data (130-byte buffer) of the terminal with the given serial. */
PAVO_API uint32_t GetwBCDDeviceFWVersion(const char* serialNumber, uint32_t serialLength,
                                         int32_t* firmwareVersion, int32_t* loaderVersion,
                                         int32_t* modelCode, uint16_t* terminalNumber,
                                         char* manufacturerData);

/* Reports bmAttributes of the terminal's DFU functional descriptor (bit 0 download, bit 1
 * upload, bit 2 manifestation tolerant, bit 3 will detach). */
PAVO_API uint32_t GetDFUAttributes(const char* serialNumber, uint32_t serialLength,
                                   uint32_t* attributes);

/* Starts the download of `image` (a complete DFU file) into the terminal, optionally
 * reading the current firmware back into a new file at `backupPath` first. Result 0: the
 * worker has taken over; follow it with GetUpgradeStatus. The image must stay valid and
 * unchanged until the run is over. One download runs at a time: while another one has not
 * published its final status the call returns UPG_E_HOST and touches nothing. */
PAVO_API uint32_t PavoDeviceFirmwareUpgrade(const char* serialNumber, uint32_t serialLength,
                                            const PpuMember* image, const char* backupPath);

/* Copies the four values of the upgrade status as one snapshot. Always 0. */
PAVO_API uint32_t GetUpgradeStatus(int32_t* uploadedBytes, int32_t* downloadPercent, int32_t* phase,
                                   int32_t* statusCode);

/* Forwards one device-change notice: `eventType` is the notice code, `eventData` points to
 * its PavoDeviceBroadcastHeader. Always 0. */
PAVO_API uint32_t ConfigurationChange(uint32_t eventType, const void* eventData);

#ifdef __cplusplus
}
#endif

#endif
