/*
 * The file-pair choice of a second-stage bootloader update: a file
 * argument may name two files separated by one blank, the first linked for
 * slot s0, the second for slot s1; the one for the slot that is not
 * running is taken.
 */
#pragma once

#include <cstddef>

/* Picks from file (NUL-terminated, in RAM, at most 511 characters): with a
 * blank, ends the first name there and sets *selected to the name for the
 * other slot than the running one (the second while s0 runs); without one
 * *selected becomes null. 0, -EINVAL (null), -EFAULT (not in RAM) or
 * -ENOTSUP (no terminator within 512 bytes). */
int fota_download_parse_dual_resource_locator(char *file, bool s0_active, const char **selected);

/* Asks the secure world which s-slot runs and rewrites file in place to
 * the chosen name. 0 when a name was chosen, -ENOMSG when file names one
 * file only (unchanged), -EIO when the running slot is unknown, -ENOEXEC
 * when file cannot be parsed. */
int fota_download_b1_file_parse(char *file);
