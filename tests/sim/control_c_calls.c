/* The control API as a C program calls it: the header must compile as C, and the answers
   must be the ones the C++ side sees. */
#include <string.h>

#include "pavo/sim/control.h"

int c_terminal_serial(size_t index, char* serial, size_t capacity) {
    PavoSimTerminalState state;
    if (pavo_sim_terminal_state(index, &state) != 0 || capacity == 0) {
        return -1;
    }
    strncpy(serial, state.serial, capacity - 1);
    serial[capacity - 1] = '\0';
    return state.mode;
}

size_t c_flash_size(size_t index) {
    return pavo_sim_terminal_flash(index, NULL, 0);
}
