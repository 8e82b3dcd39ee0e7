/*
 * Downloader core: owns the download state machine, the downloader thread
 * that runs the transport's connect and download passes, reconnects, stops
 * and events, and the choice of transport by URL scheme.
 *
 * The client starts and cancels from its own context under `mutex`; every
 * transport call after a start runs on the thread. State changes that race
 * with a cancel go through state_set_if(), so a cancel always wins.
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>

#include "dl_parse.h"
#include "downloader.h"
#include "downloader_transport.h"
#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(downloader);

namespace {

std::span<const dl_transport_entry> transports() {
  return {_dl_transport_entry_list_start, _dl_transport_entry_list_end};
}

class lock_guard {
 public:
  explicit lock_guard(k_mutex *m) : m_(m) { (void)k_mutex_lock(m_, K_FOREVER); }
  ~lock_guard() { (void)k_mutex_unlock(m_); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

 private:
  k_mutex *m_;
};

downloader_state state_get(downloader *dl) {
  lock_guard g(&dl->mutex);
  return dl->state;
}

/* Moves to next only while the state is still expected. May sleep. */
bool state_set_if(downloader *dl, downloader_state expected, downloader_state next) {
  lock_guard g(&dl->mutex);
  if (dl->state != expected) {
    return false;
  }
  dl->state = next;
  return true;
}

int event_send(downloader *dl, downloader_evt_id id, int error = 0) {
  downloader_evt evt{};
  evt.id = id;
  evt.error = error;
  return dl->cfg.callback(&evt);
}

/* Ends a running download after it finished or the client refused an error:
 * keeps the connection or closes it, then reports STOPPED unless the file
 * is complete. Downloader thread. */
void restart_and_suspend(downloader *dl) {
  {
    lock_guard g(&dl->mutex);
    if (dl->state != DOWNLOADER_DOWNLOADING) {
      return;
    }
    if (dl->host_cfg.keep_connection) {
      dl->state = DOWNLOADER_CONNECTED;
    } else {
      (void)dl->transport->close(dl);
      dl->state = DOWNLOADER_IDLE;
    }
  }
  if (!dl->complete) {
    (void)event_send(dl, DOWNLOADER_EVT_STOPPED);
  }
}

/* Reopens the connection of a running download; reports failures and
 * repeats while the client answers 0. Downloader thread. */
void reconnect(downloader *dl) {
  for (;;) {
    {
      /* Under the mutex: a cancel's shutdown must not find the number of
       * a descriptor closed meanwhile (another owner may have it now). */
      lock_guard g(&dl->mutex);
      (void)dl->transport->close(dl);
    }
    const int err = dl->transport->connect(dl);
    if (err == 0) {
      return;
    }
    LOG_ERR("Failed to reconnect, err %d", err);
    const int answer = event_send(dl, DOWNLOADER_EVT_ERROR, err);
    if (state_get(dl) != DOWNLOADER_DOWNLOADING) {
      /* Cancelled meanwhile: the stopping state reports. */
      return;
    }
    if (answer == 0) {
      continue;
    }
    (void)dl->transport->close(dl);
    if (state_set_if(dl, DOWNLOADER_DOWNLOADING, DOWNLOADER_IDLE)) {
      (void)event_send(dl, DOWNLOADER_EVT_STOPPED);
    }
    return;
  }
}

/* FNV-1a of host and file: changes when a redirect names another target. */
uint32_t target_hash(const downloader *dl) {
  uint32_t h = 2166136261u;
  for (const char *s : {dl->hostname, "/", dl->file}) {
    for (; *s; s++) {
      h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
    }
  }
  return h;
}

/* Counts a silent reconnect; true when one more is allowed before the
 * client must hear of it. Downloader thread. */
bool silent_reconnect_allowed(downloader *dl) {
  const uint32_t target = target_hash(dl);
  if (dl->progress != dl->idle_progress || target != dl->idle_target) {
    dl->idle_progress = dl->progress;
    dl->idle_target = target;
    dl->idle_reconnects = 0;
  }
  if (dl->idle_reconnects >= CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS) {
    dl->idle_reconnects = 0;
    return false;
  }
  dl->idle_reconnects++;
  return true;
}

void run_connecting(downloader *dl) {
  const int err = dl->transport->connect(dl);
  if (err == 0) {
    (void)state_set_if(dl, DOWNLOADER_CONNECTING, DOWNLOADER_DOWNLOADING);
    return;
  }
  if (event_send(dl, DOWNLOADER_EVT_ERROR, err) != 0 &&
      state_set_if(dl, DOWNLOADER_CONNECTING, DOWNLOADER_IDLE)) {
    (void)event_send(dl, DOWNLOADER_EVT_STOPPED);
  }
  /* Answered 0: still connecting, the loop tries again. */
}

void run_downloading(downloader *dl) {
  const int err = dl->transport->download(dl);
  if (state_get(dl) != DOWNLOADER_DOWNLOADING) {
    /* Stopped by the client during the pass (refused fragment or cancel). */
    return;
  }
  if (err == 0) {
    if (dl->complete) {
      LOG_INF("Download complete");
      restart_and_suspend(dl);
      (void)event_send(dl, DOWNLOADER_EVT_DONE);
    }
    return;
  }
  int reported = err;
  if (err == -ECONNRESET && !silent_reconnect_allowed(dl)) {
    LOG_ERR("No progress after %d reconnects", CONFIG_DOWNLOADER_MAX_RECONNECTS_WITHOUT_PROGRESS);
    reported = -ETIMEDOUT;
  }
  if (reported != -ECONNRESET && event_send(dl, DOWNLOADER_EVT_ERROR, reported) != 0) {
    restart_and_suspend(dl);
    return;
  }
  if (state_get(dl) == DOWNLOADER_DOWNLOADING) {
    reconnect(dl);
  }
}

void run_stopping(downloader *dl) {
  {
    lock_guard g(&dl->mutex);
    if (dl->host_cfg.keep_connection) {
      dl->state = DOWNLOADER_CONNECTED;
    } else {
      (void)dl->transport->close(dl);
      dl->state = DOWNLOADER_IDLE;
    }
  }
  (void)event_send(dl, DOWNLOADER_EVT_STOPPED);
}

/* The downloader thread: never returns. */
void downloader_thread(void *p1, void *, void *) {
  auto *dl = static_cast<downloader *>(p1);
  for (;;) {
    switch (state_get(dl)) {
      case DOWNLOADER_CONNECTING:
        run_connecting(dl);
        break;
      case DOWNLOADER_DOWNLOADING:
        run_downloading(dl);
        break;
      case DOWNLOADER_STOPPING:
        run_stopping(dl);
        break;
      default:
        (void)k_sem_take(&dl->event_sem, K_FOREVER);
        break;
    }
  }
}

const dl_transport *transport_find(downloader *dl, const char *url) {
  for (const dl_transport_entry &e : transports()) {
    if (e.transport->proto_supported(dl, url)) {
      return e.transport;
    }
  }
  return nullptr;
}

/* The start sequence after the URL is in the buffer. Invoked with the
 * mutex held. May sleep. */
int start_locked(downloader *dl, const downloader_host_cfg *host_cfg, const char *url, size_t from) {
  if (dl->state != DOWNLOADER_IDLE && dl->state != DOWNLOADER_CONNECTED) {
    LOG_ERR("Invalid start state: %d", dl->state);
    return -1;
  }

  bool same_host = false;
  if (dl->state == DOWNLOADER_CONNECTED) {
    char host[CONFIG_DOWNLOADER_MAX_HOSTNAME_SIZE];
    if (dl_parse_url_host(url, host, sizeof(host)) != 0) {
      LOG_ERR("Failed to parse hostname");
      return -EINVAL;
    }
    uint16_t port = 0;
    const int port_rc = dl_parse_url_port(url, &port);
    same_host = std::strcmp(host, dl->hostname) == 0 && (port_rc ? -1 : port) == dl->host_port;
  }

  int err = dl_parse_url_host(url, dl->hostname, sizeof(dl->hostname));
  if (err) {
    LOG_ERR("Failed to parse hostname, err %d", err);
    return -EINVAL;
  }
  err = dl_parse_url_file(url, dl->file, sizeof(dl->file));
  if (err) {
    LOG_ERR("Failed to parse filename, err %d, url %s", err, url);
    return err;
  }

  uint16_t port = 0;
  dl->host_port = dl_parse_url_port(url, &port) ? -1 : port;

  /* A connection kept after a stopped download may still carry the rest
   * of that response: it is not reused as it stands. */
  const bool previous_complete = dl->complete;
  dl->host_cfg = *host_cfg;
  dl->file_size = 0;
  dl->progress = from;
  dl->buf_offset = 0;
  dl->complete = false;
  dl->idle_reconnects = 0;
  dl->idle_progress = from;
  dl->idle_target = 0;
  if (dl->host_cfg.redirects_max == 0) {
    dl->host_cfg.redirects_max = CONFIG_DOWNLOADER_MAX_REDIRECTS;
  }

  const dl_transport *transport = transport_find(dl, url);
  if (!transport && !std::strstr(url, "://")) {
    const bool tls = dl->host_cfg.sec_tag_list && dl->host_cfg.sec_tag_count > 0;
    const char *scheme = tls ? "https://" : "http://";
    LOG_WRN("Protocol not specified for %s, attempting %s", url, scheme);
    transport = transport_find(dl, scheme);
  }
  if (!transport) {
    LOG_ERR("Protocol not found for %s", url);
    return -EPROTONOSUPPORT;
  }

  if (dl->state == DOWNLOADER_CONNECTED) {
    if (same_host && transport == dl->transport) {
      if (previous_complete) {
        dl->state = DOWNLOADER_DOWNLOADING;
      } else {
        (void)dl->transport->close(dl);
        dl->state = DOWNLOADER_CONNECTING;
      }
      k_sem_give(&dl->event_sem);
      return 0;
    }
    if (dl->transport) {
      (void)dl->transport->close(dl);
      (void)dl->transport->deinit(dl);
    }
    dl->state = DOWNLOADER_IDLE;
  }

  dl->transport = transport;
  dl->state = DOWNLOADER_CONNECTING;
  err = transport->init(dl, &dl->host_cfg, url);
  if (err) {
    dl->state = DOWNLOADER_IDLE;
    LOG_ERR("Failed to initialize transport, err %d", err);
    return err;
  }
  k_sem_give(&dl->event_sem);
  return 0;
}

}  // namespace

int downloader_init(downloader *dl, const downloader_cfg *cfg) {
  if (!dl || !cfg || !cfg->callback || !cfg->buf || cfg->buf_size == 0) {
    return -EINVAL;
  }

  std::memset(static_cast<void *>(dl), 0, sizeof(*dl));
  dl->cfg = *cfg;
  (void)k_sem_init(&dl->event_sem, 0, 1);
  (void)k_mutex_init(&dl->mutex);

  lock_guard g(&dl->mutex);
  dl->thread_stack[0].size = CONFIG_DOWNLOADER_STACK_SIZE;
  dl->tid = k_thread_create(&dl->thread, dl->thread_stack, CONFIG_DOWNLOADER_STACK_SIZE, downloader_thread, dl,
                            nullptr, nullptr, CONFIG_DOWNLOADER_THREAD_PRIO, 0, K_NO_WAIT);
  (void)k_thread_name_set(dl->tid, "downloader");
  dl->state = DOWNLOADER_IDLE;
  return 0;
}

int downloader_get_with_host_and_file(downloader *dl, const downloader_host_cfg *host_cfg, const char *host,
                                      const char *file, size_t from) {
  if (!dl || !host_cfg || !host || !file) {
    return -EINVAL;
  }

  lock_guard g(&dl->mutex);
  if (dl->state != DOWNLOADER_IDLE && dl->state != DOWNLOADER_CONNECTED) {
    LOG_ERR("Invalid start state: %d", dl->state);
    return -1;
  }
  if (std::strlen(host) + std::strlen(file) + 2 > dl->cfg.buf_size) {
    LOG_ERR("Download client buffer is not large enough to parse url");
    return -EINVAL;
  }
  std::snprintf(dl->cfg.buf, dl->cfg.buf_size, "%s/%s", host, file);
  return start_locked(dl, host_cfg, dl->cfg.buf, from);
}

int downloader_cancel(downloader *dl) {
  if (!dl) {
    return -EINVAL;
  }
  lock_guard g(&dl->mutex);
  if (dl->state != DOWNLOADER_CONNECTING && dl->state != DOWNLOADER_DOWNLOADING) {
    return -1;
  }
  dl->state = DOWNLOADER_STOPPING;
  /* A pass waiting on a server that does not answer would hold the stop
   * for the length of its network time-out: its socket is shut down, so
   * the thread sees the stop at once. Not from the thread itself (a
   * fragment refused in the callback): it is not waiting. */
  if (k_current_get() != dl->tid && dl->transport != nullptr && dl->transport->shutdown != nullptr) {
    (void)dl->transport->shutdown(dl);
  }
  return 0;
}

int downloader_file_size_get(downloader *dl, size_t *size) {
  if (!dl || !size) {
    return -EINVAL;
  }
  lock_guard g(&dl->mutex);
  if (dl->state == DOWNLOADER_DEINITIALIZED) {
    return -1;
  }
  *size = dl->file_size;
  return 0;
}

int downloader_downloaded_size_get(downloader *dl, size_t *size) {
  if (!dl || !size) {
    return -EINVAL;
  }
  lock_guard g(&dl->mutex);
  if (dl->state == DOWNLOADER_DEINITIALIZED) {
    return -1;
  }
  *size = dl->progress;
  return 0;
}

int dl_transport_evt_data(downloader *dl, void *buf, size_t len) {
  if (dl->file_size) {
    LOG_DBG("Downloaded %u/%u bytes (%d%%)", static_cast<unsigned>(dl->progress),
            static_cast<unsigned>(dl->file_size), static_cast<int>(dl->progress * 100ull / dl->file_size));
  } else {
    LOG_DBG("Downloaded %u bytes", static_cast<unsigned>(dl->progress));
  }

  downloader_evt evt{};
  evt.id = DOWNLOADER_EVT_FRAGMENT;
  evt.fragment = {buf, len};
  if (dl->cfg.callback(&evt) != 0) {
    /* Stopped once the transport's pass has returned: STOPPED then goes
     * out when no transport call is under way any more, so a client that
     * starts the next download from that event finds nothing in flight. */
    (void)state_set_if(dl, DOWNLOADER_DOWNLOADING, DOWNLOADER_STOPPING);
  }
  return 0;
}
