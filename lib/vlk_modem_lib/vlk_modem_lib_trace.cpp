/*
 * The modem trace thread: pulls trace pieces from the library's trace
 * channel and hands them to the trace backend, suspends a backend that
 * can be suspended after 5 s without data, sets the modem's trace level
 * and reports when processing is done.
 */
#include "vlk_modem_lib_trace.h"

#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"
#include "vlk_modem.h"
#include "vlk_modem_at.h"
#include "vlk_modem_os.h"
#include "vlk_modem_trace.h"

LOG_MODULE_REGISTER(vlk_modem_lib_trace, LOG_LEVEL_INF);

namespace {

constexpr size_t kStackSize = 768;
constexpr int kPriority = 14;
constexpr int kSuspendDelayMs = 5000;
constexpr vlk_modem_lib_trace_level kConfiguredLevel = VLK_MODEM_LIB_TRACE_LEVEL_OFF;

K_THREAD_STACK_DEFINE(trace_stack, kStackSize);
k_thread trace_thread;

k_sem trace_sem;
k_sem trace_done_sem;
k_sem trace_clear_sem;
k_sem modem_trace_level_sem;
volatile bool has_space = true;
volatile bool backend_suspended;
k_work_delayable backend_suspend_work;

const vlk_modem_lib_trace_backend &backend() { return trace_backend; }

/* Suspends the backend after a quiet period. System work queue. */
void backend_suspend_handle(k_work *) {
  if (backend_suspended || !backend().suspend) {
    return;
  }
  if (backend().suspend() != 0) {
    LOG_ERR("Could not suspend trace backend");
  }
  backend_suspended = true;
}

/* Offers one fragment to the backend until it took every byte. False when
 * the thread must stop. Trace thread. */
bool write_fragment(const vlk_modem_trace_data &frag) {
  auto *p = static_cast<const uint8_t *>(frag.data);
  size_t left = frag.len;
  while (left > 0) {
    int ret = backend().write(p, left);
    if (ret > 0) {
      size_t n = static_cast<size_t>(ret) < left ? static_cast<size_t>(ret) : left;
      p += n;
      left -= n;
      continue;
    }
    __ASSERT(ret != 0, "trace backend took no byte and reported no error");
    if (ret == 0 || ret == -EAGAIN) {
      if (!vlk_modem_is_initialized()) {
        return false;
      }
      /* Give the backend's other side time before the retry. */
      k_msleep(1);
      continue;
    }
    if (ret == -ENOSPC) {
      vlk_modem_lib_trace_callback(VLK_MODEM_LIB_TRACE_EVT_FULL);
      if (!backend().clear) {
        return false;
      }
      has_space = false;
      k_sem_give(&trace_done_sem);
      (void)k_sem_take(&trace_clear_sem, K_FOREVER);
      continue;
    }
    if (ret == -ENOSR) {
      if (k_sem_count_get(&modem_trace_level_sem) == 0) {
        k_sem_give(&trace_done_sem);
        (void)k_sem_take(&modem_trace_level_sem, K_FOREVER);
        k_sem_give(&modem_trace_level_sem);
        (void)k_sem_take(&trace_done_sem, K_FOREVER);
      }
      continue;
    }
    LOG_ERR("trace_backend.write failed with err: %d", ret);
    return false;
  }
  return true;
}

/* Ends a tracing run. Processing is over whether or not the backend's
 * deinit succeeds: a library stop waits for it. Trace thread. */
void trace_stop(void) {
  int err = backend().deinit();
  if (err) {
    LOG_ERR("trace_backend: deinit failed with err: %d", err);
    LOG_ERR("trace_deinit failed with err: %d", err);
  }
  k_sem_give(&trace_done_sem);
}

/* One tracing run, from a library start until the data ends. Trace
 * thread. */
void trace_run(void) {
  for (;;) {
    if (backend().suspend) {
      k_work_schedule(&backend_suspend_work, K_MSEC(kSuspendDelayMs));
    }
    vlk_modem_trace_data *frags = nullptr;
    size_t n_frags = 0;
    int err = vlk_modem_trace_get(&frags, &n_frags, VLK_MODEM_OS_FOREVER);
    k_work_cancel_delayable(&backend_suspend_work);
    switch (err) {
      case 0:
        break;
      case -ESHUTDOWN:
      case -EPERM:
        /* -EPERM: the library stopped before this read (while the
         * backend took the last piece, or before the thread ran at all
         * after a start). */
        LOG_INF("Modem was turned off, no more traces");
        return;
      case -ENODATA:
        LOG_INF("No more trace data");
        return;
      case -ENOTSUP:
        LOG_INF("Tracing not supported");
        return;
      default:
        /* The backend must acknowledge every byte of a piece before the
         * next read. */
        __ASSERT(false, "unexpected trace read result %d", err);
        LOG_ERR("Trace read failed: %d", err);
        return;
    }
    if (backend_suspended) {
      if (backend().resume && backend().resume() != 0) {
        LOG_ERR("Could not resume trace backend");
      }
      backend_suspended = false;
    }
    for (size_t i = 0; i < n_frags; i++) {
      if (!write_fragment(frags[i])) {
        return;
      }
    }
  }
}

/* The trace thread: one run per library start, for the life of the
 * system. */
void trace_thread_handler(void *, void *, void *) {
  for (;;) {
    if (backend().suspend) {
      k_work_schedule(&backend_suspend_work, K_NO_WAIT);
    }
    (void)k_sem_take(&trace_sem, K_FOREVER);
    trace_run();
    trace_stop();
  }
}

int trace_sys_init(void) {
  k_sem_init(&trace_sem, 0, 1);
  k_sem_init(&trace_done_sem, 1, 1);
  k_sem_init(&trace_clear_sem, 0, 1);
  k_sem_init(&modem_trace_level_sem, 0, 1);
  has_space = true;
  backend_suspended = false;
  k_work_init_delayable(&backend_suspend_work, backend_suspend_handle);
  k_thread_create(&trace_thread, trace_stack, K_THREAD_STACK_SIZEOF(trace_stack), trace_thread_handler, nullptr,
                  nullptr, nullptr, kPriority, 0, K_NO_WAIT);
  k_thread_name_set(&trace_thread, "trace_thread");
  return 0;
}

}  // namespace

SYS_INIT(trace_sys_init, POST_KERNEL, 0);

void vlk_modem_lib_trace_init(void) {
  const vlk_modem_lib_trace_backend &b = backend();
  if (!b.init || !b.deinit || !b.write) {
    LOG_ERR("trace backend must implement init, deinit and write");
    LOG_ERR("Failed to initialize trace backend, err: %d", -ENOTSUP);
    return;
  }
  (void)k_sem_take(&trace_done_sem, K_FOREVER);
  int err = b.init(vlk_modem_trace_processed);
  if (err) {
    LOG_ERR("trace_backend: init failed with err: %d", err);
    LOG_ERR("Failed to initialize trace backend, err: %d", err);
    k_sem_give(&trace_done_sem);
    return;
  }
  LOG_INF("Trace thread ready");
  k_sem_give(&trace_sem);
  err = vlk_modem_lib_trace_level_set(kConfiguredLevel);
  if (err) {
    LOG_ERR("Failed to start tracing, err %d", err);
    return;
  }
  LOG_INF("Trace level override: %d", kConfiguredLevel);
}

int vlk_modem_lib_trace_level_set(vlk_modem_lib_trace_level level) {
  int err;
  if (level == VLK_MODEM_LIB_TRACE_LEVEL_OFF) {
    err = vlk_modem_at_printf("AT%%XMODEMTRACE=0");
  } else {
    err = vlk_modem_at_printf("AT%%XMODEMTRACE=1,%d", static_cast<int>(level));
  }
  if (err) {
    LOG_ERR("Failed to set trace level, err: %d", err);
    return -ENOEXEC;
  }
  if (level == VLK_MODEM_LIB_TRACE_LEVEL_OFF) {
    (void)k_sem_take(&modem_trace_level_sem, K_NO_WAIT);
  } else {
    k_sem_give(&modem_trace_level_sem);
  }
  return 0;
}

int vlk_modem_lib_trace_processing_done_wait(k_timeout_t timeout) {
  if (!has_space) {
    return -ENOSPC;
  }
  int err = k_sem_take(&trace_done_sem, timeout);
  if (err) {
    return err;
  }
  k_sem_give(&trace_done_sem);
  return has_space ? 0 : -ENOSPC;
}

void vlk_modem_lib_trace_space_cleared(void) {
  has_space = true;
  k_sem_give(&trace_clear_sem);
}

__attribute__((weak)) void vlk_modem_lib_trace_callback(vlk_modem_lib_trace_event evt) {
  LOG_ERR("%s was called with event %d but no callback is set", __func__, static_cast<int>(evt));
}
