/*
 * The secure image's boot flow, which its reset handler runs; args are the
 * start arguments the image got, handed on to the non-secure image.
 */
#pragma once

struct sim_image_boot_args;

int tfm_image_boot(const struct sim_image_boot_args *args);
