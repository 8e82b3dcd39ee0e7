/*
 * The cloud's CoAP connection and services: one DTLS 1.2 socket to the
 * cloud's CoAP endpoint, authenticated with a modem-signed JWT, over which
 * every cloud request travels (GET, FETCH, POST, PATCH), and the services
 * built on it: device shadow, device messages, ground-fix location and
 * assisted-GNSS data.
 *
 * Every call but vlk_cloud_coap_is_connected and
 * vlk_cloud_coap_transport_proxy_dl_uri_get holds the one API mutex for
 * its whole run, so at most one cloud call runs at a time. All may sleep.
 * Results are 0, a CoAP code (class * 32 + detail) where stated, or a
 * negative errno.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/coap_client.h"
#include "vlk_cloud_codec.h"

/* The cloud's CoAP host; the test builds point it at loopback names. */
inline constexpr const char *CONFIG_VLK_CLOUD_COAP_SERVER_HOSTNAME = "coap.cloud.vlk";
inline constexpr uint16_t CONFIG_VLK_CLOUD_COAP_SERVER_PORT = 5684;
inline constexpr int CONFIG_VLK_CLOUD_COAP_SEC_TAG = 16842753;
inline constexpr size_t CONFIG_VLK_CLOUD_COAP_MAX_USER_OPTIONS = 2;
inline constexpr size_t CONFIG_VLK_CLOUD_COAP_PROXY_URI_LENGTH = 512;

/* Called once per received block on the CoAP client's receive thread. */
using vlk_cloud_coap_cb_t = coap_client_response_cb_t;

int vlk_cloud_coap_init(void);
/* 0, -EACCES not initialised, -ECONNREFUSED no connection, or the
 * authentication error. */
int vlk_cloud_coap_connect(const char *const app_ver);
/* The close result, -ENOTCONN without a socket. */
int vlk_cloud_coap_disconnect(void);
/* Authenticated and not paused. Lock-free. */
bool vlk_cloud_coap_is_connected(void);

/* Handler told when an authenticated connection stops being usable outside
 * connect and disconnect: a 4.01 answer, or a send or receive error of the
 * socket. Runs on the CoAP client's receive thread or in the caller of a
 * transfer; must only record. Null removes it. */
using vlk_cloud_coap_lost_cb_t = void (*)(void);
void vlk_cloud_coap_lost_cb_set(vlk_cloud_coap_lost_cb_t cb);

/* GET and FETCH ask for fmt_in (Accept); POST and PATCH send fmt. A
 * confirmable transfer returns 0 once the final answer (or failure) was
 * seen by cb; a non-confirmable one waits up to 3 s and returns the
 * server's code when it is 4.xx or 5.xx. */
int vlk_cloud_coap_get(const char *resource, const char *query, const uint8_t *buf, size_t len,
                       coap_content_format fmt_out, coap_content_format fmt_in, bool reliable,
                       vlk_cloud_coap_cb_t cb, void *user);
int vlk_cloud_coap_fetch(const char *resource, const char *query, const uint8_t *buf, size_t len,
                         coap_content_format fmt_out, coap_content_format fmt_in, bool reliable,
                         vlk_cloud_coap_cb_t cb, void *user);
int vlk_cloud_coap_post(const char *resource, const char *query, const uint8_t *buf, size_t len,
                        coap_content_format fmt, bool reliable, vlk_cloud_coap_cb_t cb, void *user);
int vlk_cloud_coap_patch(const char *resource, const char *query, const uint8_t *buf, size_t len,
                         coap_content_format fmt, bool reliable, vlk_cloud_coap_cb_t cb, void *user);

/* Ready-made callback: stores the response's code in *(int *)user. */
void vlk_cloud_coap_result_code_cb(const coap_client_response_data *response, void *user);

/* "https://<host>/<path>" into uri: 0 or -E2BIG (needs host + path + 10
 * bytes). */
int vlk_cloud_coap_transport_proxy_dl_uri_get(char *const uri, size_t uri_len, const char *const host,
                                              const char *const path);

/* Extra options of a transfer, supplied by the crash-kit port: fills up to
 * *num_options slots for resource and sets *num_options to their count. */
void vlk_cloud_coap_get_user_options(coap_client_option *options, size_t *num_options, const char *resource,
                                     void *user_data);

/* ------------------------------------------------------------ services */

/* PATCH "state/reported": 0, -EACCES, -EIO for a server error, or a
 * transfer error. */
int vlk_cloud_coap_shadow_state_update(const char *const shadow_json);
/* POST to "msg/d2c" (or "msg/d2c/bulk" for a JSON array): 0, -EACCES,
 * -EINVAL, -ENOTSUP, an encode or transfer error, or the server's code. */
int vlk_cloud_coap_obj_send(vlk_cloud_obj *const obj, bool confirmable);
/* FETCH "loc/ground-fix": 0, -EACCES, an encode, transfer or decode error,
 * or the server's code. */
int vlk_cloud_coap_location_get(const vlk_cloud_coap_location_request *const request,
                                vlk_cloud_location_result *const result);
/* FETCH "loc/agnss" into result->buf: 0, -EACCES, an encode or transfer
 * error, the server's code, -ENOBUFS or -EINVAL. */
int vlk_cloud_coap_agnss_data_get(const vlk_cloud_coap_agnss_request *const request,
                                  vlk_cloud_coap_agnss_result *const result);
/* The ground-fix resource and its query: with buf null the size needed,
 * else 0 after writing into buf (size at least that). */
int vlk_cloud_ground_fix_url_encode(char *buf, size_t size, const char *base,
                                    const vlk_cloud_location_config *config);
