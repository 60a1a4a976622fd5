/* One member of an opened upgrade package. The wizard owns it; the library reads only
 * `data` and `size` of the member it is given to download. */
#ifndef PAVO_PPU_MEMBER_H
#define PAVO_PPU_MEMBER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PPU_MEMBER_NAME_LENGTH 100

#define PPU_KIND_CATALOG 0
#define PPU_KIND_FILE 1

typedef struct PpuFileEntry PpuFileEntry; /* the catalog's file-list element; the wizard's own */

typedef struct PpuMember {
    char name[PPU_MEMBER_NAME_LENGTH + 1]; /* header name; ".enc" cut off for listed files */
    int32_t kind;                          /* PPU_KIND_CATALOG or PPU_KIND_FILE */
    uint8_t* data;                         /* decrypted bytes, inside the package's buffer */
    uint32_t size;                         /* read by the library as a signed 32-bit length */
    PpuFileEntry* entry;                   /* absent for the catalog member */
} PpuMember;

#ifdef __cplusplus
}
#endif

#endif
