/* The bridge between the simulated CT-API library (libctvelt32.so, on Windows
 * simulator/ctvelt32.dll, built from ctvelt32_sim.cpp) and the simulated PC in the
 * simulator's library. The simulator hands the library this table once, right after loading
 * it; the library forwards each of its four calls through it. The table's functions look up
 * the simulator that is active at the time of the call, so a test that replaces the
 * simulated PC reaches the new one. */
#ifndef PAVO_SIM_CT_HOST_H
#define PAVO_SIM_CT_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct PavoSimCtHost {
    uint32_t size; /* sizeof(struct PavoSimCtHost), so that a stale library refuses it */
    int8_t (*init)(uint16_t ctn, uint16_t pn);
    int8_t (*data)(uint16_t ctn, uint8_t* dad, uint8_t* sad, uint16_t lenc, const uint8_t* command,
                   uint16_t* lenr, uint8_t* response);
    int8_t (*close)(uint16_t ctn);
    int8_t (*set_tcp_parms)(uint16_t ctn, const uint8_t* record, size_t size);
};

/* Exported by the simulated library under this name. */
#define PAVO_SIM_CTAPI_ATTACH_SYMBOL "pavo_sim_ctapi_attach"
typedef void (*PavoSimCtAttachFn)(const struct PavoSimCtHost* host);

/* Size of the LAN parameter record that CT_set_tcp_parms receives. */
#define PAVO_SIM_CT_LAN_RECORD_SIZE 70

/* CT-API return values the simulator gives. */
#define PAVO_CT_OK 0
#define PAVO_CT_ERR_INVALID (-1)
#define PAVO_CT_ERR_CT (-8)
#define PAVO_CT_ERR_TRANS (-10)
#define PAVO_CT_ERR_MEMORY (-11)
#define PAVO_CT_ERR_HTSI (-128)

#ifdef __cplusplus
}
#endif

#endif
