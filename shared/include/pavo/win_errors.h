/* Windows system error numbers that cross the library's exports. They are part of the
 * library's contract, so they keep their Windows values on every platform. */
#ifndef PAVO_WIN_ERRORS_H
#define PAVO_WIN_ERRORS_H

#include <stdint.h>

/* Success is 0, the same value as UPG_OK, so a result from either family is tested for success by
   one comparison with zero; system_error() casts GetLastError() straight to Error, so these
   numbers compare directly with it. */
#define PAVO_ERROR_SUCCESS               UINT32_C(0)
#define PAVO_ERROR_FILE_NOT_FOUND        UINT32_C(2)
#define PAVO_ERROR_PATH_NOT_FOUND        UINT32_C(3)
#define PAVO_ERROR_ACCESS_DENIED         UINT32_C(5)
#define PAVO_ERROR_INVALID_HANDLE        UINT32_C(6)
/* register_interface_notices returns this when the listener's thread cannot be started;
   PAVO_ERROR_OUTOFMEMORY below is a different number, so a test for one never matches the other. */
#define PAVO_ERROR_NOT_ENOUGH_MEMORY     UINT32_C(8)
#define PAVO_ERROR_BAD_FORMAT            UINT32_C(11)
#define PAVO_ERROR_INVALID_DATA          UINT32_C(13)
#define PAVO_ERROR_OUTOFMEMORY           UINT32_C(14)
#define PAVO_ERROR_GEN_FAILURE           UINT32_C(31)
#define PAVO_ERROR_SHARING_VIOLATION     UINT32_C(32)
#define PAVO_ERROR_FILE_EXISTS           UINT32_C(80)
/* register_interface_notices returns this for a null callback or an interface class that
   parse_guid rejects. */
#define PAVO_ERROR_INVALID_PARAMETER     UINT32_C(87)
#define PAVO_ERROR_INSUFFICIENT_BUFFER   UINT32_C(122)
#define PAVO_ERROR_BAD_PATHNAME          UINT32_C(161)
#define PAVO_ERROR_ALREADY_EXISTS        UINT32_C(183)
#define PAVO_ERROR_NO_MORE_ITEMS         UINT32_C(259)
#define PAVO_ERROR_INVALID_ADDRESS       UINT32_C(487)
#define PAVO_ERROR_NOT_FOUND             UINT32_C(1168)
#define PAVO_ERROR_DEVICE_NOT_CONNECTED  UINT32_C(1167)
#define PAVO_ERROR_NOACCESS              UINT32_C(998)
#define PAVO_ERROR_INVALID_FLAGS         UINT32_C(1004)
#define PAVO_ERROR_FILE_INVALID          UINT32_C(1006)
/* SEM_TIMEOUT and TIMEOUT are two separate numbers, so a caller looking for a timeout has to
   compare against each one it expects. */
#define PAVO_ERROR_SEM_TIMEOUT           UINT32_C(121)
#define PAVO_ERROR_TIMEOUT               UINT32_C(1460)
#define PAVO_ERROR_NOT_SUPPORTED         UINT32_C(50)

#endif
