/* Result codes of the upgrade library and the wizard. A result is an unsigned 32-bit value:
 * 0 is success, 0xDF55xxxx are our own failures, anything else is a Windows system error
 * number that the library passes on (those keep their Windows values; see win_errors.h). */
#ifndef PAVO_RESULT_CODES_H
#define PAVO_RESULT_CODES_H

#include <stdint.h>

#define UPG_OK                    UINT32_C(0x00000000)

/* The library's own failures. */
#define UPG_E_HOST                UINT32_C(0xDF550001)
#define UPG_E_MEMORY              UINT32_C(0xDF550002)
#define UPG_E_NO_DEVICE           UINT32_C(0xDF550003)
#define UPG_E_VENDOR_ID           UINT32_C(0xDF550004)
#define UPG_E_CONNECT             UINT32_C(0xDF550006)
#define UPG_E_DESCRIPTOR          UINT32_C(0xDF550007)
#define UPG_E_NO_DOWNLOAD         UINT32_C(0xDF550008)
#define UPG_E_NO_UPLOAD           UINT32_C(0xDF550009)
#define UPG_E_REMOVED             UINT32_C(0xDF55000A)
#define UPG_E_FILE_CRC            UINT32_C(0xDF55000D)
/* Internal to the worker: never returned by an export, published as HOST_DEVICE_BUSY. */
#define UPG_E_BUSY                UINT32_C(0xDF55000F)

/* The wizard's own codes of the same family; the library never returns these. */
#define UPG_E_PRODUCT             UINT32_C(0xDF550005)
#define UPG_E_LOADER_MODE         UINT32_C(0xDF55000B)
#define UPG_E_VERSION_UNSUPPORTED UINT32_C(0xDF55000C)
#define UPG_RUN_FIRMWARE_FILE     UINT32_C(0xDF550015) /* not a failure: restart at the first Firmware image */
#define UPG_E_CATALOG_VERSION     UINT32_C(0xDF550017)
#define UPG_E_FIRMWARE_FORMAT     UINT32_C(0xDF550018)

#endif
