/*
 * Asynchronous CoAP client: the request slots, message building from a
 * request record (path split, extra options merged in number order,
 * block options), the receive thread with retransmission timing, response
 * matching by message id and token, block-wise continuation, Observe and
 * cancellation.
 *
 * The client mutex guards the slots; no callback runs with it held.
 */
#include "net/coap_client.h"

#include <algorithm>
#include <cstring>

#include "rtos/errno.h"
#include "rtos/log.h"

LOG_MODULE_REGISTER(coap_client);

namespace {

// A slot goes from free to reserved to active, then back to free or on to observing. The receive
// thread's timers and matching skip reserved slots, so until coap_client_req marks the slot
// active, that call alone sends for it and cleans it up.
enum slot_state : uint8_t {
  SLOT_FREE = 0,
  /* Taken by a submission that has not sent its first message yet. */
  SLOT_RESERVED = 1,
  SLOT_ACTIVE = 2,
  /* Observe registration: waits for notifications without timers. */
  SLOT_OBSERVING = 3,
};

// The wake semaphore cannot interrupt zsock_poll, so this caps one poll. It bounds how long a new
// cancel flag or a newly set deadline waits while the receive thread polls.
constexpr int kPollSliceMs = 20;
constexpr size_t kMaxOptions = 64;
constexpr coap_block_size kBlockSize = COAP_BLOCK_512;
// Upload offsets advance and divide by the configured size while the Block1 option announces
// kBlockSize. If the two differed, the block numbers would not match the bytes sent.
static_assert(coap_block_size_to_bytes(kBlockSize) == CONFIG_COAP_CLIENT_BLOCK_SIZE);

/* The most bytes of any client's request message and receive buffers in
 * use since start: a message built for sending, a datagram received. */
coap_client_buffer_use buffer_use;

// Holds the lock for a scope, so early returns release it too. It cannot be copied, because a
// second destructor would unlock the mutex twice.
struct lock_guard {
  explicit lock_guard(coap_client *c) : c_(c) { (void)k_mutex_lock(&c_->lock, K_FOREVER); }
  ~lock_guard() { (void)k_mutex_unlock(&c_->lock); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;
  coap_client *c_;
};

/* One report to deliver after the lock is released. */
struct report {
  coap_client_response_cb_t cb;
  void *user_data;
  int code;
};

/* Longest wait for an answer that is not retransmitted for (a separate
 * response after an empty acknowledgement, an answer to a non-confirmable
 * request): the span of all retransmissions of a confirmable one. */
int64_t exchange_span_ms(const coap_transmission_parameters &p) {
  // Example: ack_timeout 2000, backoff 200 percent and four retransmissions add up to 2000 + 4000
  // + 8000 + 16000 + 32000 = 62000 ms; a random factor of 150 percent stretches that to 93000 ms.
  int64_t span = 0;
  int64_t t = p.ack_timeout;
  for (int i = 0; i <= p.max_retransmission; i++) {
    span += t;
    t = t * p.coap_backoff_percent / 100;
  }
  return span * (p.ack_random_percent > 100 ? p.ack_random_percent : 100) / 100;
}

// Cancellation asks this because the receive thread must not sleep waiting for itself to deliver
// the reports.
bool on_recv_thread(const coap_client *client) { return k_current_get() == client->tid; }

// An empty value encodes the integer 0, which means register. A single byte of 1 means deregister
// and does not count here.
bool is_observe_register(const coap_client_option &o) {
  return o.code == COAP_OPTION_OBSERVE && (o.len == 0 || (o.len == 1 && o.value[0] == 0));
}

// For these methods the client repeats the request with the next block number until the response
// is complete. With other methods a response block is delivered as the last one, even if the
// server has more.
bool method_repeats_for_blocks(coap_method m) { return m == COAP_METHOD_GET || m == COAP_METHOD_FETCH; }

// Only points at the value bytes, so the request record and the generated integer values must stay
// in place until the option has been appended to the packet.
struct opt_ref {
  uint16_t code;
  uint16_t len;
  const uint8_t *value;
};

/* Integer option value storage for the generated options. */
struct int_opt {
  uint8_t bytes[4];
  uint16_t len;
};

// Writes v in big-endian order without leading zero bytes: 0 gives length 0, 5 gives 05, 300 gives
// 01 2C. Once a byte is stored, later zero bytes are kept, so 256 gives 01 00.
int_opt int_value(uint32_t v) {
  int_opt o{};
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(v >> shift);
    if (o.len || b) {
      o.bytes[o.len++] = b;
    }
  }
  return o;
}

/* Adds the "/"-separated elements of [s, end) as options numbered code. */
bool add_segments(opt_ref *opts, size_t *n, uint16_t code, const char *s, const char *end, char sep) {
  while (s < end) {
    const char *e = static_cast<const char *>(std::memchr(s, sep, static_cast<size_t>(end - s)));
    if (e == nullptr) {
      e = end;
    }
    // Empty elements add no option, so "/a//b" yields just "a" and "b".
    if (e > s) {
      if (*n >= kMaxOptions) {
        return false;
      }
      opts[(*n)++] = {code, static_cast<uint16_t>(e - s), reinterpret_cast<const uint8_t *>(s)};
    }
    s = e + 1;
  }
  return true;
}

/* Builds the slot's next message (a new id) with payload bytes
 * [data, data + len) of the current upload block. 0, -EINVAL or -ENOMEM.
 * Invoked with the client lock held or on a reserved slot. */
int build_message(coap_client_internal_request *r, const uint8_t *data, size_t len) {
  const coap_client_request &q = r->req;
  opt_ref opts[kMaxOptions];
  size_t n = 0;
  // A non-zero receive offset means that an earlier block of the response has arrived and this
  // message asks for the next one.
  const bool follow_up = r->recv_blk.current > 0;
  bool user_block2 = false;
  for (uint8_t i = 0; i < q.num_options; i++) {
    user_block2 |= q.options[i].code == COAP_OPTION_BLOCK2;
  }
  /* Answers to GET and FETCH come in blocks of the configured size from the
   * first one on, unless the caller asked otherwise. */
  const bool block2 = follow_up || (method_repeats_for_blocks(q.method) && !user_block2);

  for (uint8_t i = 0; i < q.num_options; i++) {
    const coap_client_option &o = q.options[i];
    // A follow-up carries its own Block2 with the next number, so the caller's would contradict
    // it. Observe is left out because asking for a further block must not register again.
    if (follow_up && (o.code == COAP_OPTION_BLOCK2 || o.code == COAP_OPTION_OBSERVE)) {
      continue;
    }
    opts[n++] = {o.code, o.len, o.value};
  }
  const char *path = q.path;
  const char *path_end = path + std::strlen(path);
  // Everything after the first '?' is query: "a/b?x=1&y=2" gives the path elements a and b and the
  // query elements x=1 and y=2.
  const char *query = static_cast<const char *>(std::memchr(path, '?', static_cast<size_t>(path_end - path)));
  if (!add_segments(opts, &n, COAP_OPTION_URI_PATH, path, query ? query : path_end, '/') ||
      (query && !add_segments(opts, &n, COAP_OPTION_URI_QUERY, query + 1, path_end, '&'))) {
    return -EINVAL;
  }

  // In a block-wise upload even an empty block counts as payload here, so it still carries the
  // content format.
  const bool has_payload = len > 0 || r->send_blockwise;
  int_opt fmt = int_value(q.fmt);
  int_opt block1{}, size1{}, block2_value{};
  if (has_payload && n < kMaxOptions) {
    opts[n++] = {COAP_OPTION_CONTENT_FORMAT, fmt.len, fmt.bytes};
  }
  if (r->send_blockwise && n + 2 <= kMaxOptions) {
    // At offset 1024 with 512-byte blocks the number is 2. With more blocks to come and size
    // exponent 5, the option value is 2 * 16 + 8 + 5 = 45, a single byte.
    const uint32_t num = static_cast<uint32_t>(r->send_offset / CONFIG_COAP_CLIENT_BLOCK_SIZE);
    block1 = int_value(coap_block_option_value(num, !r->send_last, kBlockSize));
    opts[n++] = {COAP_OPTION_BLOCK1, block1.len, block1.bytes};
    // The total size goes out with the first block only, and only for a pointer payload, since a
    // provider's total is not known in advance.
    if (r->send_offset == 0 && q.payload_cb == nullptr) {
      size1 = int_value(static_cast<uint32_t>(q.len));
      opts[n++] = {COAP_OPTION_SIZE1, size1.len, size1.bytes};
    }
  }
  if (block2 && n < kMaxOptions) {
    // Offset and block size shrink together: if the server answered block 0 with 256 bytes,
    // current is 256 and block_size stands for 256, so block 1 is asked for.
    const uint32_t num =
        static_cast<uint32_t>(r->recv_blk.current / coap_block_size_to_bytes(r->recv_blk.block_size));
    block2_value = int_value(coap_block_option_value(num, false, r->recv_blk.block_size));
    opts[n++] = {COAP_OPTION_BLOCK2, block2_value.len, block2_value.bytes};
  }

  /* Options go in ascending number order; equal numbers keep their order. */
  for (size_t i = 1; i < n; i++) {
    const opt_ref o = opts[i];
    size_t j = i;
    // The strict comparison stops at an equal number, so the path "a/b" stays a then b. With >=
    // the elements would swap.
    for (; j > 0 && opts[j - 1].code > o.code; j--) {
      opts[j] = opts[j - 1];
    }
    opts[j] = o;
  }

  // Retransmissions resend r->msg unchanged and so keep their id. A newly built message takes a
  // new id, which lets handle_message tell a late acknowledgement of an earlier block from the
  // current one.
  r->id = coap_next_id();
  coap_packet pkt;
  int err = coap_packet_init(&pkt, r->msg, sizeof(r->msg), COAP_VERSION_1,
                             q.confirmable ? COAP_TYPE_CON : COAP_TYPE_NON_CON, COAP_TOKEN_MAX_LEN, r->token,
                             q.method, r->id);
  for (size_t i = 0; err == 0 && i < n; i++) {
    err = coap_packet_append_option(&pkt, opts[i].code, opts[i].value, opts[i].len);
  }
  // The marker is written only when bytes follow, because CoAP treats a marker with an empty
  // payload as a format error.
  if (err == 0 && len > 0) {
    err = coap_packet_append_payload_marker(&pkt);
    if (err == 0) {
      err = len > 0xFFFF ? -ENOMEM : coap_packet_append_payload(&pkt, data, static_cast<uint16_t>(len));
    }
  }
  if (err) {
    // The caller sees only two kinds of failure: -EINVAL is passed on, and any other error is
    // reported as -ENOMEM.
    return err == -EINVAL ? -EINVAL : -ENOMEM;
  }
  r->msg_len = pkt.offset;
  buffer_use.msg_peak = std::max<size_t>(buffer_use.msg_peak, r->msg_len);
  return 0;
}

/* Sends the slot's message. 0 or -errno. May sleep. */
int send_message(coap_client *client, const uint8_t *msg, size_t len) {
  // Without a stored address the socket must already be connected, since zsock_send names no
  // destination.
  const ssize_t n = client->has_address
                        ? zsock_sendto(client->fd, msg, len, 0, &client->address, client->socklen)
                        : zsock_send(client->fd, msg, len, 0);
  if (n < 0) {
    return -errno;
  }
  return 0;
}

/* Starts the timers of a freshly sent message. Invoked with the lock held. */
void timers_start(coap_client_internal_request *r) {
  r->acked = false;
  r->deadline = 0;
  // The pending entry needs only the message bytes and length, so a bare packet is enough. The
  // first cycle arms the first timeout; timers_run takes a timeout of zero to mean that no timer
  // is running.
  if (r->req.confirmable) {
    coap_packet pkt{};
    pkt.data = r->msg;
    pkt.offset = r->msg_len;
    (void)coap_pending_init(&r->pending, &pkt, nullptr, &r->params);
    (void)coap_pending_cycle(&r->pending);
  } else {
    // Nothing is retransmitted for a non-confirmable request, so one fixed deadline limits the
    // wait for its answer.
    coap_pending_clear(&r->pending);
    r->deadline = k_uptime_get() + exchange_span_ms(r->params);
  }
}

/* The current upload block of a pointer payload. */
void payload_slice(const coap_client_internal_request *r, const uint8_t **data, size_t *len) {
  // Example: 1200 bytes at offset 1024 leave 176, which becomes the short final block.
  const size_t left = r->req.len - r->send_offset;
  *len = left < CONFIG_COAP_CLIENT_BLOCK_SIZE ? left : CONFIG_COAP_CLIENT_BLOCK_SIZE;
  *data = r->req.payload + r->send_offset;
}

/* Fetches the upload block at r->send_offset: from the provider (which may
 * sleep; call without the lock) or from the payload. 0 or its error. */
int upload_block(coap_client_internal_request *r, const uint8_t **data, size_t *len) {
  if (r->req.payload_cb) {
    bool last = false;
    *data = nullptr;
    *len = 0;
    const int err = r->req.payload_cb(r->send_offset, data, len, &last, r->req.user_data);
    if (err) {
      return err;
    }
    // A block longer than the configured size, or a length without data, is refused before
    // anything is built from it.
    if (*len > CONFIG_COAP_CLIENT_BLOCK_SIZE || (*len && *data == nullptr)) {
      return -EINVAL;
    }
    r->send_last = last;
  } else {
    payload_slice(r, data, len);
    // A payload of exactly 1024 bytes ends at offset 512, as 512 + 512 reaches the length, so no
    // empty block follows.
    r->send_last = r->send_offset + *len >= r->req.len;
  }
  // upload_continue advances the offset by this amount once the server has accepted the block.
  r->send_len = *len;
  return 0;
}

// The raised generation lets handle_message notice that a slot was freed during a callback.
// Clearing origin stops a later cancel by request pointer from matching a finished request.
void slot_free(coap_client_internal_request *r) {
  r->state = SLOT_FREE;
  r->gen++;
  r->origin = nullptr;
  r->cancel_pending = false;
  coap_pending_clear(&r->pending);
}

/* Frees r and queues its failure report. Invoked with the lock held. */
void slot_fail(coap_client_internal_request *r, int code, report *out, size_t *nout) {
  // Callback and user data are copied out before the slot is freed, since a new request may take
  // it before the report is delivered.
  out[(*nout)++] = {r->req.cb, r->req.user_data, code};
  slot_free(r);
}

// Must be called without the lock, because a callback may call back into the client. Failures
// carry a negative error as result code, which sets them apart from CoAP response codes.
void deliver(const report *reports, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (reports[i].cb) {
      coap_client_response_data d{};
      d.result_code = static_cast<int16_t>(reports[i].code);
      d.last_block = true;
      reports[i].cb(&d, reports[i].user_data);
    }
  }
}

void send_empty(coap_client *client, uint8_t type, uint16_t id) {
  // An empty message is just the four-byte header, with no token, options or payload.
  uint8_t msg[4];
  coap_packet pkt;
  if (coap_packet_init(&pkt, msg, sizeof(msg), COAP_VERSION_1, type, 0, nullptr, COAP_CODE_EMPTY, id) == 0) {
    (void)send_message(client, msg, pkt.offset);
  }
}

/* Cancels, time-outs and retransmissions. Returns the time of the next
 * timer (INT64_MAX for none) and whether any request is open. Invoked
 * with the lock held; failure reports go to out. May sleep (resends). */
int64_t timers_run(coap_client *client, bool *open, report *out, size_t *nout) {
  // Runs on the receive thread, the same one that handles responses, so it cannot free a slot
  // while that slot's callback is running.
  const int64_t now = k_uptime_get();
  int64_t next = INT64_MAX;
  *open = false;
  for (auto &r : client->requests) {
    if (r.state == SLOT_FREE || r.state == SLOT_RESERVED) {
      continue;
    }
    // Cancelling from outside the slot's own callback only sets this flag; the slot is freed and
    // -ECANCELED reported here, where no response is being processed.
    if (r.cancel_pending) {
      slot_fail(&r, -ECANCELED, out, nout);
      continue;
    }
    if (r.state == SLOT_ACTIVE && r.req.confirmable && !r.acked && r.pending.timeout) {
      if (now >= r.pending.t0 + r.pending.timeout) {
        // The cycle moves on to the next, longer timeout and returns false once the
        // retransmissions are used up, which ends the request.
        if (!coap_pending_cycle(&r.pending)) {
          LOG_DBG("%s: no answer after %u retransmissions", client->name ? client->name : "coap",
                  r.params.max_retransmission);
          slot_fail(&r, -ETIMEDOUT, out, nout);
          continue;
        }
        const int err = send_message(client, r.msg, r.msg_len);
        if (err) {
          slot_fail(&r, err, out, nout);
          continue;
        }
      }
      // Read after the cycle, so a message that was just resent contributes its new expiry and not
      // the old one.
      next = std::min(next, r.pending.t0 + r.pending.timeout);
    } else if (r.state == SLOT_ACTIVE && r.deadline) {
      if (now >= r.deadline) {
        slot_fail(&r, -ETIMEDOUT, out, nout);
        continue;
      }
      // Reached by non-confirmable requests and by confirmable ones that got an empty
      // acknowledgement. An observing slot passes both branches: it counts as open but sets no
      // timer.
      next = std::min(next, r.deadline);
    }
    *open = true;
  }
  return next;
}

// Resets and empty acknowledgements carry no token, so the message id is all there is to match.
// Observing slots are left out because they have no message awaiting an answer.
coap_client_internal_request *match_id(coap_client *client, uint16_t id) {
  for (auto &r : client->requests) {
    if (r.state == SLOT_ACTIVE && r.id == id) {
      return &r;
    }
  }
  return nullptr;
}

// Requests are sent with tokens of full length, so a shorter one cannot belong to this client, and
// the comparison covers the whole token.
coap_client_internal_request *match_token(coap_client *client, const uint8_t *token, uint8_t tkl) {
  if (tkl != COAP_TOKEN_MAX_LEN) {
    return nullptr;
  }
  for (auto &r : client->requests) {
    if ((r.state == SLOT_ACTIVE || r.state == SLOT_OBSERVING) && std::memcmp(r.token, token, tkl) == 0) {
      return &r;
    }
  }
  return nullptr;
}

/* Sends the next upload block after a 2.31 Continue. Called without the
 * lock (the provider may sleep); 0 or the error that fails the request. */
int upload_continue(coap_client *client, coap_client_internal_request *r) {
  // Safe to move before the lock is taken, as after submission only the receive thread uses the
  // upload position.
  r->send_offset += r->send_len;
  const uint8_t *data;
  size_t len;
  int err = upload_block(r, &data, &len);
  lock_guard g(client);
  if (r->state != SLOT_ACTIVE) {
    return 0;
  }
  // The provider ran without the lock, so a cancel may have arrived meanwhile; the next block is
  // then not sent.
  if (r->cancel_pending) {
    return -ECANCELED;
  }
  if (err == 0) {
    err = build_message(r, data, len);
  }
  if (err == 0) {
    err = send_message(client, r->msg, r->msg_len);
  }
  if (err == 0) {
    timers_start(r);
  }
  return err;
}

/* Handles one received message. Receive thread only; takes the lock. */
void handle_message(coap_client *client, uint8_t *buf, size_t len) {
  coap_packet pkt;
  // The parser takes a 16-bit length, so a longer buffer is rejected before the cast could cut it
  // short.
  if (len > 0xFFFF || coap_packet_parse(&pkt, buf, static_cast<uint16_t>(len)) != 0) {
    LOG_DBG("Dropping a malformed message (%zu bytes)", len);
    return;
  }
  const uint8_t type = coap_header_get_type(&pkt);
  const uint8_t code = coap_header_get_code(&pkt);
  const uint16_t id = coap_header_get_id(&pkt);
  uint8_t token[COAP_TOKEN_MAX_LEN];
  const uint8_t tkl = coap_header_get_token(&pkt, token);
  // The top three bits hold the response class: 0x45, which is 2.05, gives 2, and 0x84, which is
  // 4.04, gives 4.
  const uint8_t cls = code >> 5;

  report fails[1];
  size_t nfail = 0;
  coap_client_internal_request *r = nullptr;
  coap_client_response_data d{};
  bool follow = false;
  bool upload_next = false;
  {
    lock_guard g(client);
    if (type == COAP_TYPE_RESET) {
      r = match_id(client, id);
      if (r) {
        slot_fail(r, -ECONNRESET, fails, &nfail);
      }
      // Clearing r skips the response handling below; the reset has been dealt with completely at
      // this point.
      r = nullptr;
    } else if (type == COAP_TYPE_ACK && code == COAP_CODE_EMPTY) {
      r = match_id(client, id);
      if (r) {
        /* The response follows separately. */
        r->acked = true;
        coap_pending_clear(&r->pending);
        // The server has the request, so resending stops, and a single deadline now covers the
        // wait for the separate response.
        r->deadline = k_uptime_get() + exchange_span_ms(r->params);
      }
      r = nullptr;
    } else if (cls >= 2 && cls <= 5) {
      r = match_token(client, token, tkl);
      // All blocks of one exchange share the token, so a repeated acknowledgement of an earlier
      // block matches it too. The id exposes it.
      if (r && type == COAP_TYPE_ACK && r->id != id) {
        r = nullptr; /* an acknowledgement of an older message */
      }
      if (type == COAP_TYPE_CON) {
        // A confirmable response is acknowledged at once, before the callback runs, so a slow
        // callback does not make the server resend. One without a request gets a reset.
        send_empty(client, r ? COAP_TYPE_ACK : COAP_TYPE_RESET, id);
      } else if (type == COAP_TYPE_NON_CON && r == nullptr) {
        // Cancelling an observation sends nothing to the server. The reset that answers its next
        // notification tells the server to drop the observer.
        send_empty(client, COAP_TYPE_RESET, id);
      }
    } else if (type == COAP_TYPE_CON) {
      /* A request or ping: this client serves nothing. */
      send_empty(client, COAP_TYPE_RESET, id);
    }

    if (r) {
      coap_pending_clear(&r->pending);
      r->acked = true;
      r->deadline = 0;
      // Only 2.31 Continue on a block that is not the last moves the upload on. Any other response
      // ends it and goes to the callback.
      if (r->send_blockwise && !r->send_last && code == COAP_RESPONSE_CODE_CONTINUE) {
        upload_next = true;
      } else {
        uint16_t plen = 0;
        const uint8_t *payload = coap_packet_get_payload(&pkt, &plen);
        d.result_code = code;
        // The packet is a local here and refers to the receive buffer, so packet and payload are
        // valid only during the callback.
        d.packet = &pkt;
        d.payload = payload;
        d.payload_len = plen;
        d.last_block = true;
        coap_block_option b;
        if (coap_get_block_option(&pkt, COAP_OPTION_BLOCK2, &b) == 0) {
          // The size exponent counts from 16 bytes: 5 means 512, so block number 2 starts at
          // offset 1024.
          const size_t server_block = size_t{16} << b.size;
          d.offset = size_t{b.num} * server_block;
          if (b.more && method_repeats_for_blocks(r->req.method) && r->state == SLOT_ACTIVE) {
            d.last_block = false;
            follow = true;
            // A smaller size chosen by the server is adopted for later blocks; a larger one is
            // not.
            if (b.size < r->recv_blk.block_size) {
              r->recv_blk.block_size = b.size;
            }
            // This is the offset of the next block. Being non-zero, it makes build_message treat
            // the next message as a follow-up.
            r->recv_blk.current = d.offset + server_block;
          }
        }
        if (d.last_block && r->observe && r->state == SLOT_ACTIVE &&
            coap_get_option_int(&pkt, COAP_OPTION_OBSERVE) < 0 && cls == 2) {
          /* The server did not register the observation. */
          r->observe = false;
        }
        // An error response ends the observation, so the slot is freed after the callback and does
        // not wait for more notifications.
        if (d.last_block && r->observe && cls != 2) {
          r->observe = false;
        }
        // Tells cancel_matching that this slot's callback is running, so that a cancel made from
        // inside it frees the slot directly.
        client->in_callback = r;
      }
    }
  }
  deliver(fails, nfail);

  if (upload_next) {
    const int err = upload_continue(client, r);
    if (err) {
      lock_guard g(client);
      if (r->state == SLOT_ACTIVE) {
        slot_fail(r, err, fails, &nfail);
      }
    }
    deliver(fails, nfail);
    return;
  }
  if (r == nullptr || client->in_callback != r) {
    return;
  }

  const bool silent_before = r->cancel_pending;
  // If the callback cancels its request, slot_free raises gen from, say, 7 to 8. A request started
  // in the same callback may reuse the slot, but gen stays 8, so the code below leaves it alone.
  const uint32_t gen = r->gen;
  if (r->req.cb && !silent_before) {
    r->req.cb(&d, r->req.user_data);
  }
  nfail = 0;
  {
    lock_guard g(client);
    client->in_callback = nullptr;
    if (r->gen != gen) {
      /* Cancelled from inside the callback (the slot may even serve a new
       * request by now): nothing more is reported. */
    } else if (d.last_block && !r->observe) {
      slot_free(r);
    } else if (r->cancel_pending) {
      slot_fail(r, -ECANCELED, fails, &nfail);
    } else if (d.last_block) {
      // The slot stays taken after the first answer; later notifications find it by token and come
      // back through this same path.
      r->state = SLOT_OBSERVING;
    } else if (follow) {
      // The server handles each follow-up as a full request, so FETCH sends its body again, while
      // GET sends none.
      int err = build_message(r, r->req.payload, r->req.method == COAP_METHOD_FETCH ? r->req.len : 0);
      if (err == 0) {
        err = send_message(client, r->msg, r->msg_len);
      }
      if (err) {
        slot_fail(r, err, fails, &nfail);
      } else {
        timers_start(r);
      }
    }
  }
  deliver(fails, nfail);
}

/* Ends every open request with a socket error. Receive thread only. */
void fail_all(coap_client *client, int err) {
  // Each slot yields at most one report, so one entry per possible request is enough.
  report fails[CONFIG_COAP_CLIENT_MAX_REQUESTS];
  size_t n = 0;
  {
    lock_guard g(client);
    for (auto &r : client->requests) {
      // A reserved slot is skipped because coap_client_req still owns it and returns its own error
      // to the caller.
      if (r.state == SLOT_ACTIVE || r.state == SLOT_OBSERVING) {
        slot_fail(&r, err, fails, &n);
      }
    }
  }
  deliver(fails, n);
}

// A null request selects all open slots. Otherwise slots match by the address passed to
// coap_client_req, so a copy of the request record does not match.
void cancel_matching(coap_client *client, const coap_client_request *only) {
  if (client == nullptr) {
    return;
  }
  const bool self = on_recv_thread(client);
  bool any = false;
  {
    lock_guard g(client);
    for (auto &r : client->requests) {
      if (r.state == SLOT_FREE || (only && r.origin != only)) {
        continue;
      }
      if (self && client->in_callback == &r) {
        // Freed at once and without a report, as the caller is this slot's own callback and
        // already knows. The changed generation stops handle_message from touching the slot
        // afterwards.
        slot_free(&r);
        continue;
      }
      // An active or observing slot is then reported by the receive thread; a reserved one makes
      // coap_client_req return -ECANCELED.
      r.cancel_pending = true;
      any = true;
    }
  }
  if (!any) {
    return;
  }
  k_sem_give(&client->wake);
  // The pause gives the receive thread time to deliver the cancel reports. On that thread itself
  // it would only hold them up.
  if (!self) {
    (void)k_msleep(CONFIG_COAP_CLIENT_CANCEL_WAIT_MS);
  }
}

}  // namespace

int coap_client_init(coap_client *client, const char *name) {
  if (client == nullptr) {
    return -EINVAL;
  }
  client->fd = -1;
  client->has_address = false;
  client->socklen = 0;
  // Only the pointer is kept and it is logged later, so the string must outlive the client.
  client->name = name;
  client->in_callback = nullptr;
  for (auto &r : client->requests) {
    slot_free(&r);
  }
  (void)k_mutex_init(&client->lock);
  (void)k_sem_init(&client->wake, 0, 1);
  client->stack[0].size = CONFIG_COAP_CLIENT_STACK_SIZE;
  // Comes after the slots, mutex and semaphore are set up, because the thread starts without delay
  // and uses them straight away.
  client->tid = k_thread_create(&client->thread, client->stack, CONFIG_COAP_CLIENT_STACK_SIZE,
                                coap_client_recv_thread, client, nullptr, nullptr, CONFIG_COAP_CLIENT_THREAD_PRIORITY,
                                0, K_NO_WAIT);
  (void)k_thread_name_set(client->tid, name ? name : "coap_client");
  return 0;
}

// Works in three steps: reserve a slot under the lock, fetch the first block without it, then
// build and send under the lock again. Failures up to the first send are returned and never reach
// the callback; later ones go only to the callback.
int coap_client_req(coap_client *client, int sock, const net_sockaddr *addr, const coap_client_request *req,
                    const coap_transmission_parameters *params) {
  if (client == nullptr || req == nullptr || sock < 0 ||
      std::memchr(req->path, '\0', sizeof(req->path)) == nullptr ||
      req->num_options > CONFIG_COAP_CLIENT_MAX_EXTRA_OPTIONS || (req->len && !req->payload && !req->payload_cb)) {
    return -EINVAL;
  }
  for (uint8_t i = 0; i < req->num_options; i++) {
    if (req->options[i].len > CONFIG_COAP_EXTENDED_OPTIONS_LEN_VALUE) {
      return -EINVAL;
    }
  }

  coap_client_internal_request *r = nullptr;
  {
    lock_guard g(client);
    bool busy_other_socket = false;
    for (auto &s : client->requests) {
      // The receive thread polls a single socket, so a client can change to another one only when
      // all its slots are free.
      if (s.state != SLOT_FREE && client->fd != sock) {
        busy_other_socket = true;
      }
      if (s.state == SLOT_FREE && r == nullptr) {
        r = &s;
      }
    }
    // A full table is reported first: -EAGAIN wins over -EALREADY when both apply.
    if (r == nullptr) {
      return -EAGAIN;
    }
    if (busy_other_socket) {
      return -EALREADY;
    }
    client->fd = sock;
    client->has_address = addr != nullptr;
    if (addr) {
      client->address = *addr;
      client->socklen = addr->sa_family == NET_AF_INET6 ? sizeof(net_sockaddr_in6) : sizeof(net_sockaddr_in);
    }
    r->state = SLOT_RESERVED;
    r->origin = req;
    // The record is copied, so the caller may reuse it, but the payload is only pointed to and
    // must stay valid until the request ends. origin is never read through, only compared.
    r->req = *req;
    r->params = params ? *params : coap_get_transmission_parameters();
    r->cancel_pending = false;
    r->observe = false;
    for (uint8_t i = 0; i < req->num_options; i++) {
      if (is_observe_register(req->options[i])) {
        r->observe = true;
      }
    }
    coap_token_generate(r->token);
    (void)coap_block_transfer_init(&r->recv_blk, kBlockSize, 0);
    for (uint8_t i = 0; i < req->num_options; i++) {
      coap_block_option b;
      const coap_client_option &o = req->options[i];
      if (o.code == COAP_OPTION_BLOCK2 && o.len <= 3) {
        uint32_t v = 0;
        for (uint16_t k = 0; k < o.len; k++) {
          v = (v << 8) | o.value[k];
        }
        // The low three bits of a Block2 value are the size exponent: a value of 2 asks for
        // 64-byte blocks. Only sizes below the default are taken over, so follow-ups keep to the
        // caller's smaller size.
        b.size = static_cast<coap_block_size>(v & 7);
        if (b.size < COAP_BLOCK_1024 + 1 && b.size < r->recv_blk.block_size) {
          r->recv_blk.block_size = b.size;
        }
      }
    }
    r->send_offset = 0;
    r->send_len = 0;
    r->send_last = true;
    // 512 bytes still go out as one plain message; 513 bytes, or the use of a provider, start a
    // block-wise upload.
    r->send_blockwise = req->payload_cb != nullptr || req->len > CONFIG_COAP_CLIENT_BLOCK_SIZE;
  }

  /* The first block's provider may sleep: no lock held. */
  const uint8_t *data = req->payload;
  size_t len = req->payload_cb ? 0 : req->len;
  int err = 0;
  if (r->send_blockwise) {
    err = upload_block(r, &data, &len);
    if (err == 0 && r->req.payload_cb && r->send_last) {
      /* All of it fits one message. */
      r->send_blockwise = false;
    }
  }

  lock_guard g(client);
  // The reserved slot was visible to cancel_matching while the provider ran, so a cancel in that
  // time is honoured before anything is sent.
  if (err == 0 && r->cancel_pending) {
    err = -ECANCELED;
  }
  if (err == 0) {
    err = build_message(r, data, len);
  }
  if (err == 0) {
    err = send_message(client, r->msg, r->msg_len);
  }
  if (err) {
    slot_free(r);
    return err;
  }
  timers_start(r);
  // The lock is held from the send to this point, so even an immediate response is handled only
  // once the slot is active and can be matched.
  r->state = SLOT_ACTIVE;
  // With no open request the receive thread sleeps on this semaphore without a time limit, so it
  // would not notice the new one otherwise.
  k_sem_give(&client->wake);
  return 0;
}

void coap_client_cancel_requests(coap_client *client) { cancel_matching(client, nullptr); }

// A null request does nothing here; passed on, it would cancel every request.
void coap_client_cancel_request(coap_client *client, const coap_client_request *req) {
  if (req) {
    cancel_matching(client, req);
  }
}

// Reserved and observing slots count too, so a standing observation keeps this true until it ends.
bool coap_client_has_ongoing_exchange(coap_client *client) {
  if (client == nullptr) {
    return false;
  }
  lock_guard g(client);
  for (auto &r : client->requests) {
    if (r.state != SLOT_FREE) {
      return true;
    }
  }
  return false;
}

// Block 0 with size exponent 5 encodes as the single byte 5. When the caller supplies this option,
// build_message adds no Block2 of its own to the first message.
coap_client_option coap_client_option_initial_block2(void) {
  coap_client_option o{};
  o.code = COAP_OPTION_BLOCK2;
  o.len = 1;
  o.value[0] = coap_block_option_value(0, false, kBlockSize);
  return o;
}

// Each round runs the timers, delivers their reports without the lock, then waits for at most one
// datagram. Response and failure callbacks all run on this thread, so a slow one delays the others
// and the retransmissions.
void coap_client_recv_thread(void *p1, void *, void *) {
  auto *client = static_cast<coap_client *>(p1);
  for (;;) {
    report fails[CONFIG_COAP_CLIENT_MAX_REQUESTS];
    size_t nfail = 0;
    bool open = false;
    int64_t next;
    int fd;
    {
      lock_guard g(client);
      next = timers_run(client, &open, fails, &nfail);
      fd = client->fd;
    }
    deliver(fails, nfail);
    if (!open) {
      (void)k_sem_take(&client->wake, K_FOREVER);
      continue;
    }
    const int64_t now = k_uptime_get();
    int wait = kPollSliceMs;
    // A timer due in 5 ms shortens the poll to 5 ms, and one already due makes it return at once.
    if (next != INT64_MAX && next - now < wait) {
      wait = next - now > 0 ? static_cast<int>(next - now) : 0;
    }
    if (fd < 0) {
      (void)k_sem_take(&client->wake, K_MSEC(wait));
      continue;
    }
    zsock_pollfd pfd{fd, ZSOCK_POLLIN, 0};
    const int rc = zsock_poll(&pfd, 1, wait);
    // Error conditions go on to the receive call as well, because that is where the actual errno
    // comes from.
    if (rc <= 0 || !(pfd.revents & (ZSOCK_POLLIN | ZSOCK_POLLERR | ZSOCK_POLLHUP | ZSOCK_POLLNVAL))) {
      continue;
    }
    const ssize_t n = zsock_recv(fd, client->recv_buf, sizeof(client->recv_buf), ZSOCK_MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      // Finding no data after the poll is harmless and just starts another round. Any other error
      // concerns the shared socket and therefore ends all active and observing requests.
      if (err != EAGAIN && err != EWOULDBLOCK) {
        LOG_DBG("Receive failed: %d", -err);
        fail_all(client, -err);
      }
      continue;
    }
    buffer_use.recv_peak = std::max<size_t>(buffer_use.recv_peak, static_cast<size_t>(n));
    handle_message(client, client->recv_buf, static_cast<size_t>(n));
  }
}

coap_client_buffer_use coap_client_buffer_use_get(void) { return buffer_use; }
