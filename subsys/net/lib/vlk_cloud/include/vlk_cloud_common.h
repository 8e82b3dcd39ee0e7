/*
 * Cloud identity and common services: the device's cloud client id (the
 * modem's device UUID, read once), the security tags of the cloud's DTLS
 * connection and of JWT signing, modem-signed JWTs with the cloud's
 * validity rules, the device-detail check, and the address walk that
 * connects a socket to a host name, IPv6 first.
 *
 * Every function returns 0 (or a socket) or a negative errno value; all
 * may sleep on modem AT commands or name resolution.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

/* Length of the client id text, without its NUL. */
inline constexpr size_t VLK_CLOUD_CLIENT_ID_MAX_LEN = 64;
/* Build-time security tag of the cloud connection and of JWT signing. */
inline constexpr int CONFIG_VLK_CLOUD_SEC_TAG = 16842753;
inline constexpr int CONFIG_VLK_CLOUD_COAP_JWT_SEC_TAG = 16842753;
/* JWT validity: 0 takes the default, longer asks are cut to the maximum. */
inline constexpr uint32_t VLK_CLOUD_JWT_VALID_TIME_S_DEF = 600;
inline constexpr uint32_t VLK_CLOUD_JWT_VALID_TIME_S_MAX = 604800;

/* Copies the client id and its NUL into id_buf. -EINVAL for null or size
 * 0, -EIO when the modem gave no id, -EMSGSIZE when id_buf is too small. */
int vlk_cloud_client_id_get(char *id_buf, size_t id_buf_sz);
/* Points *client_id to the cached id (valid for the rest of the run).
 * -EINVAL for null, -EIO when the modem gave no id. */
int vlk_cloud_client_id_ptr_get(const char **client_id);

int vlk_cloud_sec_tag_get(void);
int vlk_cloud_sec_tag_coap_jwt_get(void);

/* Has the modem sign a JWT valid for time_valid_s (0: 600 s, at most 7
 * days) with the cloud's JWT tag. -EINVAL, -ETIME when the modem has no
 * valid time, or the error of modem_jwt_generate. */
int vlk_cloud_jwt_generate(uint32_t time_valid_s, char *const jwt_buf, size_t jwt_buf_sz);

/* The device UUID (36 characters and NUL). -EINVAL for null, -ENOMEM for
 * a buffer below 37 bytes, or the error of modem_jwt_get_uuids. */
int vlk_cloud_get_uuid(char *buf, size_t buf_sz);
/* The IMEI ("AT+CGSN") and modem firmware version ("AT+CGMR"), cut at
 * their first CR LF; the AT client's result. */
int vlk_cloud_get_imei(char *buf, size_t buf_sz);
int vlk_cloud_get_modem_fw(char *buf, size_t buf_sz);
/* Reads client id, IMEI, UUID and modem firmware version, logging the
 * failures (never the values); returns the firmware query's result. */
int vlk_cloud_print_details(void);

/* Per-address connect callback: a connected socket (>= 0) or an error. */
using vlk_cloud_connect_cb_t = int (*)(const net_sockaddr *addr);
/* Resolves hostname (family IPv6, then IPv4, written into hints) and
 * hands each address, port set, to connect_cb until one gives a socket.
 * The socket, -EINVAL for null hints, or -ECONNREFUSED. */
int vlk_cloud_connect_host(const char *hostname, uint16_t port, zsock_addrinfo *hints,
                           vlk_cloud_connect_cb_t connect_cb);
