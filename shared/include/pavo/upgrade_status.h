/* The values of the library's shared upgrade status record: phases and status codes. */
#ifndef PAVO_UPGRADE_STATUS_H
#define PAVO_UPGRADE_STATUS_H

/* phase */
#define PHASE_PREPARING    0
#define PHASE_DOWNLOADING  1
#define PHASE_UPLOADING    2
#define PHASE_FINISHED     3
#define PHASE_PIN_ENTRY    4

/* statusCode 0..15: the DFU 1.1 bStatus values as the terminal reports them. */
#define DFU_STATUS_OK              0
#define DFU_STATUS_ERR_TARGET      1
#define DFU_STATUS_ERR_FILE        2
#define DFU_STATUS_ERR_WRITE       3
#define DFU_STATUS_ERR_ERASE       4
#define DFU_STATUS_ERR_CHECK_ERASED 5
#define DFU_STATUS_ERR_PROG        6
#define DFU_STATUS_ERR_VERIFY      7
#define DFU_STATUS_ERR_ADDRESS     8
#define DFU_STATUS_ERR_NOTDONE     9
#define DFU_STATUS_ERR_FIRMWARE    10
#define DFU_STATUS_ERR_VENDOR      11
#define DFU_STATUS_ERR_USBR        12
#define DFU_STATUS_ERR_POR         13
#define DFU_STATUS_ERR_UNKNOWN     14
#define DFU_STATUS_ERR_STALLEDPKT  15

/* statusCode: host-side outcomes. */
#define HOST_ERROR                 16
#define HOST_DEVICE_RESET          17
#define HOST_UNEXPECTED_STATE      18
#define HOST_TIMEOUT               19
#define HOST_DEVICE_BUSY           20
#define PIN_ERROR                  21
#define PIN_ABORTED                22
#define PIN_LOCKED_1MIN            23
#define PIN_LOCKED_10MIN           24
#define PIN_LOCKED_1H              25
#define PIN_LOCKED_24H             26
#define PIN_TIMEOUT                27
/* Notices during PIN entry, not final results. */
#define PIN_ADJUST_DISPLAY         128
#define PIN_WRONG                  129

/* A run is over for the caller when phase is PHASE_FINISHED or statusCode holds a value
 * other than 0 and the two PIN notices. */
#define PAVO_STATUS_IS_FINAL(phase, statusCode)                                       \
    ((phase) == PHASE_FINISHED ||                                                     \
     ((statusCode) != 0 && (statusCode) != PIN_ADJUST_DISPLAY && (statusCode) != PIN_WRONG))

#endif
