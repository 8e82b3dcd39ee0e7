/*
 * The delta firmware update client: streaming a delta image into the
 * modem's update area and scheduling it for the next modem start.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct vlk_modem_delta_dfu_uuid {
  char data[36];
};

/*
 * Every call returns 0; -EPERM when the modem is not initialized; -ENOMEM
 * when no message can be allocated; a non-zero modem status s as -s; or
 * the wait's error (-ESHUTDOWN when the modem stops). All may sleep; calls
 * are not serialised here (one caller thread).
 */

/* The running firmware's UUID (36 characters, no terminator). -EFAULT for null. */
int vlk_modem_delta_dfu_uuid(struct vlk_modem_delta_dfu_uuid *modem_uuid);
/* Size of the update area in bytes. -EFAULT for null. */
int vlk_modem_delta_dfu_area(size_t *area_size);
/* Bytes stored in the update area (the resume point). -EFAULT for null. */
int vlk_modem_delta_dfu_offset(size_t *offset);
/* Opens a write phase at the stored offset, then pauses 200 ms.
 * -EALREADY when one is open. */
int vlk_modem_delta_dfu_write_init(void);
/* Appends bytes. -EFAULT for null data, -EINVAL for length 0. */
int vlk_modem_delta_dfu_write(const void *buf, size_t len);
/* Ends the write phase. */
int vlk_modem_delta_dfu_write_done(void);
/* Schedules the stored image for the next modem start. */
int vlk_modem_delta_dfu_update(void);
/* Erases the update area (the modem goes on erasing after the answer). */
int vlk_modem_delta_dfu_erase(void);
