/* The longest waits of the library's download worker, in platform milliseconds. The worker
 * keeps to them; the wizard derives from them how long a run can last, so that it never
 * gives up on a run the worker would still complete. */
#ifndef PAVO_WORKER_LIMITS_H
#define PAVO_WORKER_LIMITS_H

/* After the detach timeout: for the terminal to leave the bus. */
#define PAVO_LEAVE_BUS_EXTRA_MS 5000u
/* One wait for the terminal to arrive in DFU mode, and how many of them. */
#define PAVO_ARRIVAL_WAIT_MS 60000u
#define PAVO_ARRIVAL_ATTEMPTS 3u
/* One wait for a poll timeout (bwPollTimeout), whatever the terminal asks for. */
#define PAVO_MAX_POLL_WAIT_MS 900000u
/* The sums of the waits in dfuDNBUSY and in dfuMANIFEST before the run fails with
 * HOST_TIMEOUT; the wait that passes a sum is still made in full. */
#define PAVO_MAX_BUSY_SUM_MS 3600000u
#define PAVO_MAX_MANIFEST_SUM_MS 1800000u
/* The wait for the terminal to come back after manifestation. */
#define PAVO_RESTART_WAIT_MS 600000u
/* The look for a removal notice when a request failed, and at the end of the run. */
#define PAVO_REMOVAL_CHECK_MS 1000u

#endif
