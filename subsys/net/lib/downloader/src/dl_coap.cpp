/*
 * Downloader CoAP transport for "coap://" and "coaps://" URLs: confirmable
 * GET requests for one Block2 block at a time over one UDP or DTLS socket,
 * retransmitted with the platform's back-off while no acceptable answer
 * comes, an optional Proxy-Uri option, and an authentication callback run
 * on every fresh socket. Messages are built and parsed in the downloader's
 * buffer with the platform's CoAP message library.
 */
#include <cstring>

#include "dl_parse.h"
#include "dl_socket.h"
#include "downloader.h"
#include "downloader_transport.h"
#include "net/coap.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"
#include "rtos/log.h"

LOG_MODULE_DECLARE(downloader);

namespace {

constexpr uint16_t kPortCoap = 5683;
constexpr uint16_t kPortCoaps = 5684;
constexpr coap_block_size kDefaultBlockSize = COAP_BLOCK_1024;
constexpr uint8_t kDefaultMaxRetransmission = 4;
constexpr size_t kFileCopyMax = 2047;

struct transport_params_coap {
  bool cfg_set;
  struct {
    coap_block_size block_size;
    uint8_t max_retransmission;
  } cfg;
  bool initialized;
  coap_block_context block_ctx;
  coap_pending pending;
  struct {
    int fd;
    int proto;
    int type;
    uint16_t port;
    net_sockaddr remote_addr;
  } sock;
  bool new_data_req;
  bool retransmission_req;
  /* Bytes at the start of the next block that the client already has (a
   * download resumed inside a block). */
  size_t skip;
  const char *proxy_uri;
  int (*auth_cb)(int sock);
};
static_assert(sizeof(transport_params_coap) <= CONFIG_DOWNLOADER_TRANSPORT_PARAMS_SIZE);

transport_params_coap *params(downloader *dl) {
  return reinterpret_cast<transport_params_coap *>(dl->transport_internal);
}

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

/* Builds the GET for the block at block_ctx.current into the downloader's
 * buffer and sends it. A new request (no retransmission under way) gets a
 * new message id and its first timer cycle; a retransmission keeps the
 * pending id. 0 or a negative errno. May sleep. */
int coap_request_send(downloader *dl) {
  transport_params_coap *p = params(dl);
  const bool retransmission = p->pending.timeout != 0;
  const uint16_t id = retransmission ? p->pending.id : coap_next_id();
  uint8_t token[COAP_TOKEN_MAX_LEN];
  coap_token_generate(token);

  coap_packet pkt;
  const uint16_t max_len = dl->cfg.buf_size > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(dl->cfg.buf_size);
  int err = coap_packet_init(&pkt, reinterpret_cast<uint8_t *>(dl->cfg.buf), max_len, COAP_VERSION_1, COAP_TYPE_CON,
                             sizeof(token), token, COAP_METHOD_GET, id);
  if (err) {
    LOG_ERR("Failed to init CoAP message, err %d", err);
    return err;
  }

  char file[kFileCopyMax + 1];
  std::strncpy(file, dl->file, kFileCopyMax);
  file[kFileCopyMax] = '\0';
  for (char *seg = file; *seg;) {
    char *end = std::strchr(seg, '/');
    const size_t len = end ? static_cast<size_t>(end - seg) : std::strlen(seg);
    if (len > 0) {
      err = coap_packet_append_option(&pkt, COAP_OPTION_URI_PATH, reinterpret_cast<const uint8_t *>(seg),
                                      static_cast<uint16_t>(len));
      if (err) {
        LOG_ERR("Unable add option to request");
        return err;
      }
    }
    if (end == nullptr) {
      break;
    }
    seg = end + 1;
  }

  err = coap_append_block2_option(&pkt, &p->block_ctx);
  if (err) {
    LOG_ERR("Unable to add block2 option");
    return err;
  }
  err = coap_append_size2_option(&pkt, &p->block_ctx);
  if (err) {
    LOG_ERR("Unable to add size2 option");
    return err;
  }
  if (p->proxy_uri) {
    const size_t len = std::strlen(p->proxy_uri);
    err = len > 0xFFFF ? -EINVAL
                       : coap_packet_append_option(&pkt, COAP_OPTION_PROXY_URI,
                                                   reinterpret_cast<const uint8_t *>(p->proxy_uri),
                                                   static_cast<uint16_t>(len));
    if (err) {
      LOG_ERR("Unable to add Proxy-URI option");
      return err;
    }
  }

  if (!retransmission) {
    coap_transmission_parameters tp = coap_get_transmission_parameters();
    tp.max_retransmission = p->cfg.max_retransmission;
    if (coap_pending_init(&p->pending, &pkt, &p->sock.remote_addr, &tp)) {
      return -EINVAL;
    }
    (void)coap_pending_cycle(&p->pending);
  } else {
    p->pending.data = pkt.data;
    p->pending.len = pkt.offset;
  }

  (void)dl_socket_send_timeout_set(p->sock.fd, p->pending.timeout);
  err = dl_socket_send(p->sock.fd, pkt.data, pkt.offset);
  if (err) {
    LOG_ERR("Failed to send CoAP request, errno %d", -err);
    return err;
  }
  return 0;
}

/* Starts the next wait of the pending request and sends it again (rebuilt:
 * the buffer has held received data since). 0, -EINVAL without a pending
 * request, -ETIMEDOUT when the retransmissions are used up, -ECONNRESET
 * when the resend fails. May sleep. */
int coap_initiate_retransmission(downloader *dl) {
  transport_params_coap *p = params(dl);
  if (p->pending.timeout == 0) {
    return -EINVAL;
  }
  if (!coap_pending_cycle(&p->pending)) {
    LOG_ERR("CoAP max-retransmissions exceeded");
    return -ETIMEDOUT;
  }
  LOG_INF("Retransmitting CoAP request");
  return coap_request_send(dl) ? -ECONNRESET : 0;
}

bool dl_coap_proto_supported(downloader *, const char *url) {
  return starts_with(url, "coaps://") || starts_with(url, "coap://");
}

int dl_coap_init(downloader *dl, downloader_host_cfg *host_cfg, const char *url) {
  transport_params_coap *p = params(dl);
  const bool cfg_set = p->cfg_set;
  const auto cfg = p->cfg;
  *p = {};
  p->cfg_set = cfg_set;
  p->cfg = cfg_set ? cfg : decltype(cfg){kDefaultBlockSize, kDefaultMaxRetransmission};
  p->sock.fd = -1;
  p->sock.proto = NET_IPPROTO_UDP;
  p->sock.type = NET_SOCK_DGRAM;

  if (starts_with(url, "coaps://")) {
    if (host_cfg->sec_tag_list == nullptr || host_cfg->sec_tag_count == 0) {
      LOG_WRN("No security tag provided for TLS/DTLS");
      return -EINVAL;
    }
    p->sock.proto = NET_IPPROTO_DTLS_1_2;
  }
  const int err = dl_parse_url_port(url, &p->sock.port);
  if (err == -EINVAL) {
    p->sock.port = p->sock.proto == NET_IPPROTO_UDP ? kPortCoap : kPortCoaps;
  } else if (err) {
    return err;
  }
  if (host_cfg->set_native_tls) {
    p->sock.type |= SOCK_NATIVE_TLS;
  }
  p->proxy_uri = host_cfg->proxy_uri;
  p->auth_cb = host_cfg->auth_cb;
  return 0;
}

int dl_coap_deinit(downloader *dl) {
  transport_params_coap *p = params(dl);
  if (p->sock.fd >= 0) {
    (void)dl_socket_close(&p->sock.fd);
  }
  return 0;
}

int dl_coap_connect(downloader *dl) {
  transport_params_coap *p = params(dl);
  int err = dl_socket_configure_and_connect(&p->sock.fd, p->sock.proto, p->sock.type, p->sock.port,
                                            &p->sock.remote_addr, dl->hostname, &dl->host_cfg);
  if (err) {
    (void)dl_socket_close(&p->sock.fd);
    return err;
  }
  /* Ask for the block that holds the first missing byte; what of it the
   * client already has is skipped on delivery. */
  (void)coap_block_transfer_init(&p->block_ctx, p->cfg.block_size, 0);
  const size_t block = coap_block_size_to_bytes(p->cfg.block_size);
  p->block_ctx.current = dl->progress - dl->progress % block;
  p->skip = dl->progress - p->block_ctx.current;
  coap_pending_clear(&p->pending);
  p->retransmission_req = false;
  p->initialized = true;
  p->new_data_req = true;
  if (p->auth_cb) {
    err = p->auth_cb(p->sock.fd);
    if (err) {
      LOG_ERR("Authentication callback failed, err %d", err);
      (void)dl_socket_close(&p->sock.fd);
      return err;
    }
  }
  return 0;
}

int dl_coap_close(downloader *dl) {
  transport_params_coap *p = params(dl);
  if (p->sock.fd >= 0) {
    /* The resolved address stays for the reconnect. */
    return dl_socket_close(&p->sock.fd);
  }
  return -EBADF;
}

/* Checks a received datagram of len bytes and hands its block on. 0 when
 * delivered; true in *retry when the request must be sent again. */
void response_handle(downloader *dl, size_t len, bool *retry) {
  transport_params_coap *p = params(dl);
  *retry = true;
  coap_packet pkt;
  int err = coap_packet_parse(&pkt, reinterpret_cast<uint8_t *>(dl->cfg.buf), static_cast<uint16_t>(len));
  if (err) {
    LOG_ERR("Failed to parse CoAP packet, err %d", err);
    return;
  }
  if (coap_header_get_id(&pkt) != p->pending.id) {
    LOG_ERR("Response is not pending");
    return;
  }
  if (coap_header_get_type(&pkt) != COAP_TYPE_ACK) {
    LOG_ERR("Response must be of coap type ACK");
    return;
  }
  const uint8_t code = coap_header_get_code(&pkt);
  if (code != COAP_RESPONSE_CODE_CONTENT) {
    LOG_ERR("Server responded with code 0x%x", code);
    return;
  }
  const int64_t offset = coap_get_block2_offset(&pkt);
  if (offset < 0) {
    LOG_ERR("Failed to get current from CoAP packet, err %d", static_cast<int>(offset));
    return;
  }
  if (static_cast<size_t>(offset) != p->block_ctx.current) {
    LOG_WRN("Block out of order %d, expected %d", static_cast<int>(offset), static_cast<int>(p->block_ctx.current));
    return;
  }
  coap_block_context next_ctx = p->block_ctx;
  err = coap_update_from_block(&pkt, &next_ctx);
  if (err) {
    LOG_ERR("Failed to update block context, err %d", err);
    return;
  }
  uint16_t payload_len = 0;
  const uint8_t *payload = coap_packet_get_payload(&pkt, &payload_len);
  if (payload == nullptr) {
    LOG_WRN("No CoAP payload!");
    return;
  }

  /* Accepted. */
  *retry = false;
  coap_pending_clear(&p->pending);
  p->block_ctx = next_ctx;
  if (dl->file_size == 0 && p->block_ctx.total_size) {
    dl->file_size = p->block_ctx.total_size;
  }
  const size_t next = coap_next_block(&pkt, &p->block_ctx);
  size_t skip = p->skip < payload_len ? p->skip : payload_len;
  p->skip = 0;
  dl->progress += payload_len - skip;
  dl->buf_offset = 0;
  if (payload_len > skip) {
    (void)dl_transport_evt_data(dl, const_cast<uint8_t *>(payload + skip), payload_len - skip);
  }
  if (next == 0) {
    dl->file_size = dl->progress;
  }
  p->new_data_req = true;
  if (dl->progress == dl->file_size) {
    dl->complete = true;
  }
}

int dl_coap_download(downloader *dl) {
  transport_params_coap *p = params(dl);

  if (p->new_data_req) {
    dl->buf_offset = 0;
    const int err = coap_request_send(dl);
    if (err) {
      return err;
    }
    p->new_data_req = false;
  }
  if (p->retransmission_req) {
    dl->buf_offset = 0;
    if (coap_initiate_retransmission(dl)) {
      return -ECONNRESET;
    }
    p->retransmission_req = false;
  }

  const int64_t left = p->pending.t0 + p->pending.timeout - k_uptime_get();
  if (left < 0) {
    return -ETIMEDOUT;
  }
  /* 0 would mean no time-out at all. */
  (void)dl_socket_recv_timeout_set(p->sock.fd, left > 0 ? static_cast<uint32_t>(left) : 1);
  const ssize_t got = dl_socket_recv(p->sock.fd, dl->cfg.buf, dl->cfg.buf_size);
  if (got == -ETIMEDOUT || got == -EAGAIN) {
    p->retransmission_req = true;
    return 0;
  }
  if (got < 0) {
    return static_cast<int>(got);
  }

  bool retry;
  response_handle(dl, static_cast<size_t>(got), &retry);
  p->retransmission_req = retry;
  return 0;
}

int dl_coap_shutdown(downloader *dl) { return dl_socket_shutdown(params(dl)->sock.fd); }

constexpr dl_transport dl_transport_coap = {
    dl_coap_proto_supported, dl_coap_init,     dl_coap_deinit,  dl_coap_connect,
    dl_coap_close,           dl_coap_download, dl_coap_shutdown,
};

}  // namespace

DL_TRANSPORT(coap, &dl_transport_coap);
