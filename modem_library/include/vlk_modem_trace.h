/*
 * The modem trace channel: contiguous chunks of the modem's trace rings,
 * each with a small header, and their acknowledgement.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct vlk_modem_trace_data {
  const void *data;
  size_t len;
};

/* 0 with two fragments (header, chunk); -EFAULT, -EPERM, -ENOTSUP,
 * -EINPROGRESS, -ENODATA, -ESHUTDOWN or the wait's error. May sleep. */
int vlk_modem_trace_get(vlk_modem_trace_data **frags, size_t *n_frags, int timeout);
/* 0, or -EINVAL. */
int vlk_modem_trace_processed(size_t len);
