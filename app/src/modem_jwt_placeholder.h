/*
 * Stand-in for the modem JWT library's UUID read until that library is in
 * the image: its types and call, with a neutral result.
 */
#pragma once

struct vlk_device_uuid {
  char str[37];
};
struct vlk_modem_fw_uuid {
  char str[37];
};

/* Device UUID and modem firmware UUID (each optional) from the claims of a
 * modem-signed JWT. 0 or a negative errno. May sleep. */
int modem_jwt_get_uuids(vlk_device_uuid *dev, vlk_modem_fw_uuid *mfw);
