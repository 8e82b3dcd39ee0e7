/*
 * Downloads through the cloud's CoAP proxy: the device opens its own DTLS
 * socket to the cloud's CoAP endpoint, authenticates it with a
 * modem-signed JWT in a hand-built CoAP POST to "auth/jwt", and asks for
 * the resource "proxy" block by block, with the file's real "https://"
 * address in a Proxy-Uri option. One download at a time: a firmware image
 * through FOTA download, or a file through the caller's downloader.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "dfu/dfu_target.h"
#include "downloader.h"
#include "fota_download.h"

enum vlk_cloud_download_type : uint8_t {
  VLK_CLOUD_DL_TYPE_NONE = 0,
  VLK_CLOUD_DL_TYPE_FOTA = 1,
  VLK_CLOUD_DL_TYPE_DL_CLIENT = 2,
  VLK_CLOUD_DL_TYPE_DL__LAST = 3,
};

struct vlk_cloud_download_data {
  vlk_cloud_download_type type;
  /* Web host of the file; used only inside the proxy address. */
  const char *host;
  /* File path on that host, at most 511 characters. */
  const char *path;
  /* Security tags, PDN id, range override and the other settings. */
  downloader_host_cfg dl_host_conf;
  union {
    struct {
      dfu_target_image_type expected_type;
      int img_sz;
      fota_download_callback_t cb;
    } fota;
    /* VLK_CLOUD_DL_TYPE_DL_CLIENT: the caller's downloader. */
    downloader *dl;
  };
};

/* Starts a download. 0; -EINVAL bad request; -ENOEXEC FOTA without a
 * callback; -ENOSYS FOTA of an SMP image; -E2BIG path or proxy address too
 * long; -EBUSY another download is active (a FOTA start takes the place
 * of a running download-client download); or the start error of FOTA
 * download or of the downloader. May sleep. */
int vlk_cloud_download_start(const vlk_cloud_download_data *const cloud_dl);

/* Ends the active download; called by its owner once it has finished,
 * failed or was cancelled. */
void vlk_cloud_download_end(void);

/* Authenticates a fresh DTLS socket to the cloud: posts a JWT to
 * "auth/jwt" and waits up to 10 × 0.3 s for the 2.01 answer with the same
 * token. 0; -ENOMEM, the JWT error, -1 when the send fails, -errno of a
 * receive failure, or -ETIMEDOUT. Runs on the downloader thread; sleeps. */
int handle_coap_auth(int sock);
