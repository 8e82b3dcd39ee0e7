/*
 * Boot-control API of the running application: request the installation
 * of the image in the secondary slot, confirm the running image after an
 * upgrade, and read which swap the second-stage bootloader will do next.
 * Only image 0 exists.
 */
#pragma once

#include "boot/boot_trailer.h"

/* The swap the bootloader does at the next boot: BOOT_SWAP_TYPE_NONE (1),
 * TEST (2) or PERM (3) for a pending request, REVERT (4) while the running
 * image is on trial (not confirmed after a test swap), PANIC for a record
 * the bootloader would still have to finish; or a negative errno. */
int mcuboot_swap_type_multi(int image_index);
int mcuboot_swap_type(void);

/* Writes the secondary slot's trailer: magic and, when permanent, image_ok
 * (else a test swap, reverted at the following boot unless confirmed).
 * -ENOENT when the slot holds no image, -EFBIG when the image reaches the
 * trailer's sectors, -EINVAL for another image index, else 0 or -EIO. */
int boot_request_upgrade_multi(int image_index, bool permanent);
int boot_request_upgrade(bool permanent);

/* Confirms the running image (sets image_ok in the primary trailer); 0
 * when it is confirmed already or was installed without a trailer. */
int boot_write_img_confirmed_multi(int image_index);
int boot_write_img_confirmed(void);
