/*
 * Stand-in for the modem JWT library's UUID read: no token, no UUID. Weak,
 * so that the library's own definition takes its place.
 */
#include "modem_jwt_placeholder.h"

#include "rtos/errno.h"

__attribute__((weak)) int modem_jwt_get_uuids(vlk_device_uuid *, vlk_modem_fw_uuid *) { return -ENOTSUP; }
