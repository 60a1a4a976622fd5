/* The device-change notices the wizard receives and forwards unchanged to the library's
 * ConfigurationChange. Laid out like the PC's device broadcast records: the second 32-bit
 * field of the header is the device type. */
#ifndef PAVO_DEVICE_NOTICE_H
#define PAVO_DEVICE_NOTICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAVO_DBT_DEVICEARRIVAL        UINT32_C(0x8000)
#define PAVO_DBT_DEVICEQUERYREMOVE    UINT32_C(0x8001)
#define PAVO_DBT_DEVICEREMOVECOMPLETE UINT32_C(0x8004)

#define PAVO_DBT_DEVTYP_PORT             UINT32_C(3)
#define PAVO_DBT_DEVTYP_DEVICEINTERFACE  UINT32_C(5)

typedef struct PavoDeviceBroadcastHeader {
    uint32_t size;        /* bytes of the whole record */
    uint32_t device_type; /* PAVO_DBT_DEVTYP_* */
    uint32_t reserved;
} PavoDeviceBroadcastHeader;

#define PAVO_DEVICE_PATH_CAPACITY 260

/* A device-interface notice: the header, the interface class and the device path. */
typedef struct PavoDeviceInterfaceNotice {
    PavoDeviceBroadcastHeader header; /* device_type PAVO_DBT_DEVTYP_DEVICEINTERFACE */
    char class_guid[39];              /* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" */
    char device_path[PAVO_DEVICE_PATH_CAPACITY];
} PavoDeviceInterfaceNotice;

#ifdef __cplusplus
}
#endif

#endif
