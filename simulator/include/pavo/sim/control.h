/* The simulator's C control API: what a program can ask the simulated PC of its own process
   about its terminals – state, versions, the bytes each one received, its flash – and about
   the device notices the PC sent. With PAVO_SIM_RECORD=folder the same is written to files
   at process exit, for programs outside the process (docs/simulator.md).

   Every call answers from the process's active simulator; without one there are no
   terminals and no notices. Terminals are numbered in scenario order from 0. */
#ifndef PAVO_SIM_CONTROL_H
#define PAVO_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a terminal is right now. */
enum PavoSimMode {
    PAVO_SIM_MODE_ABSENT = 0,      /* not on the bus */
    PAVO_SIM_MODE_APPLICATION = 1, /* running its firmware */
    PAVO_SIM_MODE_DFU = 2          /* in its loader, taking a download */
};

typedef struct PavoSimTerminalState {
    char serial[128]; /* as the terminal reports it; cut to fit, always NUL-terminated */
    char road[8];     /* "driver", "winusb", "com" or "lan" */
    int mode;         /* enum PavoSimMode */
    uint16_t product_id;
    /* The versions the terminal tells now: its bcdDevice word, its product text ("... V 5.2.14
       V.1.3.0 ...") and, on a card-terminal road, its CT-BCS manufacturer data (text). */
    uint16_t bcd_device;
    char product[128];
    char manufacturer_data[128];
    uint8_t dfu_state;    /* DFU bState */
    uint8_t dfu_status;   /* DFU bStatus */
    size_t received_size; /* bytes of the last download */
    size_t flash_size;    /* bytes in its flash (what an upload reads) */
} PavoSimTerminalState;

/* A device-interface notice the simulated PC sent (arrival 0x8000, removal 0x8004). */
typedef struct PavoSimNotice {
    uint32_t event_type;
    char interface_class[64];
    char device_path[256];
} PavoSimNotice;

/* Terminals of the active simulator. */
size_t pavo_sim_terminal_count(void);

/* Fills `state` for terminal `index`. 0 on success, -1 when there is no such terminal or
   `state` is null. */
int pavo_sim_terminal_state(size_t index, PavoSimTerminalState* state);

/* Copies up to `capacity` bytes of what terminal `index` received in its last download, or
   of its flash, into `buffer` (null with capacity 0 only asks the size). Returns the full
   size, 0 for no such terminal. */
size_t pavo_sim_terminal_received(size_t index, uint8_t* buffer, size_t capacity);
size_t pavo_sim_terminal_flash(size_t index, uint8_t* buffer, size_t capacity);

/* Notices sent since the simulator started; the simulator keeps the last
   PAVO_SIM_NOTICES_KEPT of them, so `index` counts from the oldest one kept. */
#define PAVO_SIM_NOTICES_KEPT 256
size_t pavo_sim_notice_count(void);
int pavo_sim_notice(size_t index, PavoSimNotice* notice);

/* Writes into `folder` (which must exist) what PAVO_SIM_RECORD writes at exit: for each
   terminal N the files terminal-N.received and terminal-N.flash, and summary.json.
   0 on success, -1 with a message on stderr when a file cannot be written. */
int pavo_sim_record(const char* folder);

#ifdef __cplusplus
}
#endif

#endif
