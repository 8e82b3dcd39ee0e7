/*
 * Downloader CoAP transport for "coap://" and "coaps://" URLs. Not built
 * yet: the scheme is recognised so that such URLs pick this transport, and
 * its operations refuse with -ENOTSUP.
 */
#include <cstring>

#include "downloader.h"
#include "downloader_transport.h"
#include "rtos/errno.h"

namespace {

bool dl_coap_proto_supported(downloader *, const char *url) {
  return std::strncmp(url, "coaps://", 8) == 0 || std::strncmp(url, "coap://", 7) == 0;
}

int dl_coap_init(downloader *, downloader_host_cfg *, const char *) { return -ENOTSUP; }

int dl_coap_deinit(downloader *) { return 0; }

int dl_coap_connect(downloader *) { return -ENOTSUP; }

int dl_coap_close(downloader *) { return -EBADF; }

int dl_coap_download(downloader *) { return -ENOTSUP; }

constexpr dl_transport dl_transport_coap = {
    dl_coap_proto_supported, dl_coap_init, dl_coap_deinit, dl_coap_connect, dl_coap_close, dl_coap_download,
};

}  // namespace

DL_TRANSPORT(coap, &dl_transport_coap);
