/*
 * Page erase for the DFU stream writer: the page that holds an offset is
 * erased unless the writer erased it already.
 */
#include "dfu/dfu_stream_flatten.h"

#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(dfu_stream_flatten, CONFIG_LOG_DEFAULT_LEVEL);

int stream_flash_flatten_page(stream_flash_ctx *ctx, off_t offset) {
  if (ctx == nullptr || ctx->fdev == nullptr) {
    return -EINVAL;
  }
  flash_pages_info page;
  int err = flash_get_page_info_by_offs(ctx->fdev, offset, &page);
  if (err != 0) {
    LOG_ERR("Error %d while getting page info", err);
    return err;
  }
  const size_t page_end = static_cast<size_t>(page.start_offset) + page.size - ctx->offset;
  if (ctx->erased_up_to >= page_end) {
    return 0;
  }
  err = flash_erase(ctx->fdev, page.start_offset, page.size);
  if (err != 0) {
    LOG_ERR("Error %d while flattening page", err);
    return err;
  }
  ctx->erased_up_to = page_end;
  return 0;
}
