/*
 * AT utility layer: AT commands from inside the application (through the
 * custom-command table, or straight to the modem for the interceptors),
 * packet-data and registration queries, name resolution through a given
 * packet data connection, the active second-stage bootloader, and string
 * parameters.
 *
 * Every function keeps no state and may sleep; none is callable from an
 * interrupt.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "at_parser/at_parser.h"
#include "net/socket.h"

/* DNS servers, MTUs and IPv4 gateway (0 when not given) of a packet data
 * connection. */
struct cv_pdn_dynamic_info {
  uint32_t ipv4_mtu;
  uint32_t ipv6_mtu;
  net_in_addr dns_addr4_primary;
  net_in_addr dns_addr4_secondary;
  net_in6_addr dns_addr6_primary;
  net_in6_addr dns_addr6_secondary;
  net_in_addr gw_addr4;
};

/* Longest command cv_util_at_printf formats, without the NUL. */
inline constexpr size_t CV_UTIL_AT_CMD_MAX = 127;

/* Formats and executes a command through the command table; the answer is
 * discarded. 0, a positive modem error (type << 16 | value) or -errno. */
int cv_util_at_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Executes cmd through the command table and parses the answer with fmt.
 * Items assigned, -EBADMSG for none, or -errno. */
int cv_util_at_scanf(const char *cmd, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
/* Sends at_cmd straight to the modem; buf gets the answer framed as a
 * command answer. 0 for OK, 0x10000 for another answer, or -errno. */
int cv_util_at_cmd_no_intercept(char *buf, size_t len, const char *at_cmd);

/* The set form of a command that takes no parameters: the bare command
 * (the command wrapper has refused an empty "=" already). */
bool cv_util_at_bare_set(at_parser_cmd_type cmd_type, const at_parser *parser, uint32_t param_count);

/* Addresses of context cid as text (46-byte buffers, each optional). */
void util_get_ip_addr(int cid, char *addr4, char *addr6);
int cv_util_pdn_id_get(uint8_t cid);
int cv_util_pdn_dynamic_info_get(uint8_t cid, cv_pdn_dynamic_info *pdn_info);
int cv_util_cfun_get(void);
bool cv_util_cfun_is_lte_enabled(void);
int cv_util_cereg_get(void);
bool cv_util_cereg_is_registered(void);
bool cv_util_is_cid_active(uint8_t cid);

/* Resolves host for family through connection cid into sa with port.
 * 0, a resolver code (DNS_EAI_*), or -errno for a system error. */
int util_resolve_host(int cid, const char *host, uint16_t port, int family, net_sockaddr *sa);
/* The peer's address as text (46 bytes) and its port in host order. */
int util_get_peer_addr(const net_sockaddr *peer, char *addr, uint16_t *port);

/* Active second-stage bootloader slot: 0 (s0), 1 (s1) or -errno. */
int cv_util_mcuboot_active_slot(void);
int cv_util_mcuboot_active_version(uint32_t *version);

bool cv_util_casecmp(const char *str1, const char *str2);
/* Reads string parameter index into value (*len bytes, NUL added); *len
 * becomes the string length. */
int util_string_get(at_parser *parser, size_t index, char *value, size_t *len);
