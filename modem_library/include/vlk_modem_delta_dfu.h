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

/* 0; -EPERM, -ENOMEM, a modem status s as -s, or the wait's error. */
int vlk_modem_delta_dfu_uuid(struct vlk_modem_delta_dfu_uuid *modem_uuid);
int vlk_modem_delta_dfu_area(size_t *area_size);
int vlk_modem_delta_dfu_offset(size_t *offset);
int vlk_modem_delta_dfu_write_init(void);
int vlk_modem_delta_dfu_write(const void *buf, size_t len);
int vlk_modem_delta_dfu_write_done(void);
int vlk_modem_delta_dfu_update(void);
int vlk_modem_delta_dfu_erase(void);
