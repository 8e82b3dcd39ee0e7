/*
 * What a waiting command shares with a close from elsewhere: a socket slot,
 * an HTTP request, the MQTT connection (the inventory below lists every
 * object a command keeps beyond its line). With CMUX a command that waits
 * runs on its channel's hold thread while the other channels' commands run
 * on cv_work_q, so a cancel, close or modem reset from another channel can
 * come while the waiting command uses the object.
 *
 * The rule every family follows:
 * - The family owns the object (its table entry); who holds it is the
 *   command waiting on it. A command takes a hold (cv_shared_hold) before
 *   it waits on the object and lets go (cv_shared_release) on its way out.
 * - A cancel, close or reset from elsewhere calls cv_shared_end. While a
 *   hold runs the object is not freed there: the end is recorded, the wait
 *   is ended (the socket given is shut down, which ends a send, connect or
 *   receive at once; a wait without a socket checks cv_shared_ended), and
 *   the closer answers at once.
 * - The last holder to let go of an ended object frees it and gives the
 *   one answer its command has (its final result or documented URC).
 *   An object not held is freed by the closer, as before.
 * An ended object takes no new hold. A holder that closes the socket
 * itself seals the object first (cv_shared_seal), so that no end shuts
 * down a socket number that is being reused. The family's own lock keeps
 * its table consistent around these operations.
 *
 * The lock rule the families and the AT host rely on: no thread waits for
 * cv_work_q (on_work_q of the sockets, a work item it submitted there, a
 * cv_work_q-side end) while it holds a lock that cv_work_q takes without a
 * time-out (a family's own mutex, mutex_rsp_buf, mutex_data,
 * cv_at_host_lock). Work on cv_work_q never waits for a hold thread
 * without a bound (the command-end wait, a bracket's end and the shutdown
 * wait of cv_shared_release/cv_shared_seal are bounded). A command that
 * waits runs only on a hold thread, never on cv_work_q: with no thread
 * free it answers ERROR. Flags that a hold thread and cv_work_q both read
 * are atomic or read under cv_at_host_lock.
 */
/*
 * Inventory: every object a command keeps beyond its own line, its owner,
 * who may write it and on which thread.
 *
 * The rule: what belongs to a channel lives in that channel's context
 * (cv_at_host_ctx) or is keyed by it, and reaches the handler from it:
 * cv_at_host_get_current() is the issuing channel in a command, on
 * cv_work_q or its hold thread, and in every call of its data-mode handler.
 * What a family keeps once for all channels has one user at a time: a
 * second channel's command answers ERROR (-EBUSY) before it enters data
 * mode or starts, and never takes over the first (its channel, record or
 * URCs). "work_q" is cv_work_q, "hold" the issuing channel's hold thread.
 *
 * object                         owner                   writers (thread)
 * -- host, per channel (cv_at_host_ctx) --
 * data_mode, data_rb, at_buf     channel                 the host (work_q; a data-mode piece reads the ring on hold)
 * poll_ctx.datamode_sock,        channel                 its AT#XSEND/AT#XSENDTO (hold), its data-mode exit and a
 *   datamode_send_flags,                                 slot's close (work_q)
 *   udp_url, udp_port
 * poll_ctx.recv_wait_*, adr_*,   channel                 its AT#XRECV, AT#XRECVCFG, AT#XAPOLL and poll work (work_q)
 *   xapoll_events_requested
 * -- sockets --
 * socks[] slot                   family table; a waiting command holds the slot (cv_shared); open, close: work_q
 * slot pipe, send_flags          the slot: the channel   send commands with the slot held (slot_hold, slot_take:
 *                                that used it last       written on work_q); socket, poll and receive commands (work_q)
 * recv_buf                       family, one at a time   receives and poll work (work_q only)
 * -- HTTP client --
 * http_requests[], one request   family table, one       commands, poll work, idle monitor (work_q, http_mutex);
 *   per socket                   request per socket      the body's piece holds its request (hold)
 * request body_ctx               the streaming channel:  its AT#XHTTPCREQ and data-mode handler (work_q, hold;
 *                                one body per channel    http_mutex)
 * -- MQTT client --
 * client, ctx, mqtt_conn         family: one connection; connect/disconnect, subscribe, publish (hold, mqtt_lock);
 *   (pipe: connecting channel)   a second connect: ERROR  poll, keep-alive, stall works (work_q, never wait for it)
 * pub_param, pub_topic           inline publish of any   its command (hold, mqtt_lock); pub_param's message id is the
 *                                channel, in its command connection's counter for every publication
 * dm_pub (data-mode publication: family, one at a time:  owner claimed by AT#XMQTTPUB (hold, compare and set), the
 *   topic, QoS, retain, id)      a second one: ERROR     rest by it and its pieces (mqtt_lock); the owner let go at
 *                                                        its data mode's end (work_q)
 * -- CoAP client --
 * coap_pending_req (pipe,        family, one request at  commands, data-mode handler (work_q, coap_mutex); the
 *   staging, rx_buf), upload_*   a time: a second: ERROR client's receive thread (callbacks, payload provider)
 * -- ping --
 * ping_argv, ping_pipe, seqnr    family, one sequence at its command (hold, under ping_mutex: another channel's
 *                                a time                  ping waits for the running one)
 * -- cloud --
 * connection flags, location    family: one connection, connect, disconnect, location, send (work_q; -EBUSY while
 *   request, ncellmeas state     one location request    the connection work or a location request runs);
 *                                                        connection and location works (cv_blocking_work_q, work_q)
 * vlkcloud_pipe                  the channel of the      each AT#XVLKCLOUD and AT#XVLKCLOUDPOS set command that
 *                                latest cloud command    passes its checks (work_q)
 * cloud data-mode send           channel: each chunk is  its data-mode handler (work_q, hold): no record
 *                                one message
 * fota_pipe, fota_project_key    family, one check or    AT#XVLKCLOUDFOTA (work_q); its works (cv_blocking_work_q)
 *   (cloud FOTA)                 update at a time
 * obs_pipe, obs_busy, obs_chunk  family, one upload or   the observability commands (work_q); upload works (work_q)
 *   (observability)              forward at a time
 * -- FOTA, DFU --
 * cv_fota_stage/status/info,     family, one download or AT#XFOTA (work_q; its erase on hold, erase_running);
 *   fota_hostname/path,          erase at a time         download events (the downloader's thread); fota_pipe: the
 *   erase_running, fota_pipe                             channel of the latest AT#XFOTA set command
 * xdfu_* (chunk address, count,  family, one chunk write AT#XDFUINIT/WRITE/APPLY and the data-mode handler (work_q;
 *   status), xdfu_writer         at a time: a second one: pieces on hold); xdfu_writer set by AT#XDFUWRITE, cleared
 *                                ERROR                   at its data mode's end
 * -- GNSS, SMS, provisioning --
 * gnss_running, gnss_pipe, ...   family, one session: a  AT#XGNSS (work_q); GNSS event works (work_q)
 *                                second start: ERROR
 * sms_ctx (pipe, listener,       family, one listener: a AT#XSMS (work_q); the SMS callback and clean-up work
 *   concatenation)               second start: ERROR     (concatenation under sms_ctx_lock)
 * provisioning initialized       family                  AT#XVLKPROV (work_q); the library's own work queue
 * -- general --
 * modemreset_pipe,               family, one reset at a  AT#XMODEMRESET (hold)
 *   modemreset_running           time: a second: ERROR
 * reset, shutdown, sleep work    family, one pending     AT#XRESET, AT#XSHUTDOWN, AT#XSLEEP (work_q)
 *                                final call: a second: ERROR
 * CMUX, PPP, log, trace, URC     module settings: the    their commands (work_q)
 *   filter, settings             latest writer's
 */
#ifndef CV_AT_SHARED_H_
#define CV_AT_SHARED_H_

#include <atomic>
#include <cstdint>

struct cv_shared {
  /* Holders in the low bits, kEnded once a close or cancel came. */
  std::atomic<uint32_t> state{0};
};

/* Takes a hold on s for a command that is to wait on it; false when s is
 * ended (the command fails as for an object that is gone). */
bool cv_shared_hold(cv_shared *s);
/* Lets go of a hold; true when s was ended meanwhile and this was the last
 * hold: the caller frees s now and answers for the end. */
bool cv_shared_release(cv_shared *s);
/* A cancel, close or reset of s from elsewhere. False: no hold runs,
 * nothing is recorded, the caller frees s now. True: a hold runs; s stays,
 * the end is recorded, the socket wake_fd (if >= 0) is shut down to end
 * the hold's wait (once, and not after cv_shared_seal), and the last
 * holder frees s. */
bool cv_shared_end(cv_shared *s, int wake_fd = -1);
/* As cv_shared_end, with the socket read by wake_fd(arg) while no holder
 * can let go or close it: for an object whose socket changes. */
bool cv_shared_end_with(cv_shared *s, int (*wake_fd)(void *), void *arg);
/* A holder is about to close the socket an end would shut down: waits for
 * a shutdown under way, and no later end shuts it down. Until the next
 * first hold. */
void cv_shared_seal(cv_shared *s);
/* True once s was ended (a wait without a socket checks it). */
bool cv_shared_ended(const cv_shared *s);
/* Back to free and not held, for a slot being reused. */
void cv_shared_reset(cv_shared *s);

#endif /* CV_AT_SHARED_H_ */
