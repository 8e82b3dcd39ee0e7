/*
 * Page erase for the DFU stream writer: flattens the flash page that holds
 * an offset, so that what stood there (an image header) is gone.
 */
#pragma once

#include <sys/types.h>

#include "rtos/stream_flash.h"

/* Erases the page of ctx's device that holds offset (a device offset)
 * unless the writer's erased-up-to mark covers it, and moves the mark to
 * the page end. 0 or the flash error. May sleep. */
int stream_flash_flatten_page(stream_flash_ctx *ctx, off_t offset);
