/*
 * AT utility layer: AT commands from inside the application, packet-data
 * and registration queries, name resolution through a packet data
 * connection, the active second-stage bootloader and string parameters.
 *
 * Nothing here keeps state: buffers live on the caller's stack (128 bytes
 * for a formatted command, 256 for an answer). The modem library
 * serialises AT commands, so concurrent callers wait there.
 */
#include "cv_util.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fw_info.h"
#include "rtos/errno.h"
#include "rtos/log.h"
#include "tfm_ioctl_api.h"
#include "vlk_modem_at.h"

// Wraps modem AT commands as C calls that return parsed values. The context, functional-mode and
// registration queries hand a command and a scan pattern to cv_util_at_scanf, which sends the
// command and picks the fields out of the answer. Their results share one number with the errors,
// so a caller must test for a negative value before using it; the yes/no helpers turn a failure
// into false. util_resolve_host first asks the modem for the PDN id of a non-zero context, then
// resolves over that connection. The bootloader queries go through the TF-M platform calls instead
// of AT commands.
LOG_MODULE_REGISTER(cv_util, LOG_LEVEL_DBG);

namespace {

// One byte more than the longest command, for the terminator.
constexpr size_t kCmdBufSize = CV_UTIL_AT_CMD_MAX + 1;
constexpr size_t kAnswerSize = 256;
constexpr size_t kNameLogMax = 16;
// Positive, so a caller can tell an ERROR answer from both success (0) and a negative errno.
constexpr int kErrorResult = 0x10000; /* error type 1, value 0 */
constexpr uint32_t kS0Address = 0x8000;
constexpr uint32_t kS1Address = 0x14000;
/* Numeric service whose text also carries the PDN id. */
constexpr int kResolveFlags = ZSOCK_AI_NUMERICSERV | ZSOCK_AI_PDNSERV;

/* Length of the command name: up to the first of the given stop characters. */
size_t name_len(const char *cmd, const char *stops) { return strcspn(cmd, stops); }

/* A command name must be all upper case; logs and returns false otherwise. */
bool cmd_name_ok(const char *cmd) {
  // The check ends at the first "=" or "?", so parameters such as an APN may hold lower-case
  // letters.
  size_t n = name_len(cmd, "=?");
  for (size_t i = 0; i < n; i++) {
    if (islower(static_cast<unsigned char>(cmd[i]))) {
      LOG_ERR("FIX ME: AT command \"%.*s\" must be all-uppercase", static_cast<int>(name_len(cmd, "=?,\r\n")),
              cmd);
      return false;
    }
  }
  return true;
}

bool is_ipv4_text(const char *text) {
  net_in_addr a;
  return zsock_inet_pton(NET_AF_INET, text, &a) == 1;
}

bool is_ipv6_text(const char *text) {
  net_in6_addr a;
  return zsock_inet_pton(NET_AF_INET6, text, &a) == 1;
}

/* Fills pdn_info from one scanned CGCONTRDP line (DNS texts and MTU). */
void pdn_info_fill(cv_pdn_dynamic_info *pdn_info, const char *dns1, const char *dns2, uint32_t mtu) {
  // The first server's text decides the family, and with it which MTU field is set. The result for
  // the second server is ignored, because a context may have only one. If dns1 is neither family,
  // nothing is written.
  if (is_ipv4_text(dns1)) {
    (void)zsock_inet_pton(NET_AF_INET, dns1, &pdn_info->dns_addr4_primary);
    (void)zsock_inet_pton(NET_AF_INET, dns2, &pdn_info->dns_addr4_secondary);
    pdn_info->ipv4_mtu = mtu;
  } else if (is_ipv6_text(dns1)) {
    (void)zsock_inet_pton(NET_AF_INET6, dns1, &pdn_info->dns_addr6_primary);
    (void)zsock_inet_pton(NET_AF_INET6, dns2, &pdn_info->dns_addr6_secondary);
    pdn_info->ipv6_mtu = mtu;
  }
}

/* Appends text to buf (len bytes in all); false when it does not fit. */
bool append(char *buf, size_t len, const char *text) {
  size_t used = strlen(buf);
  size_t need = strlen(text);
  // The sum counts the terminator: adding "\r\n" to "OK" needs 2 + 2 + 1 = 5 bytes. On failure buf
  // keeps its old text.
  if (used + need + 1 > len) {
    LOG_ERR("AT response truncated: %u B", static_cast<unsigned>(used + need + 1 - len));
    return false;
  }
  memcpy(buf + used, text, need + 1);
  return true;
}

}  // namespace

int cv_util_at_printf(const char *fmt, ...) {
  char cmd[kCmdBufSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(cmd, sizeof(cmd), fmt, ap);
  va_end(ap);
  if (n < 0) {
    return -EINVAL;
  }
  // vsnprintf returns the length the full text would have had, so a result equal to the buffer
  // size already means a cut command, which must not be sent.
  if (static_cast<size_t>(n) >= sizeof(cmd)) {
    LOG_ERR("AT cmd \"%.*s...\" too long len=%u max=%u",
            static_cast<int>(std::min(name_len(cmd, "=?"), kNameLogMax)), cmd, static_cast<unsigned>(n),
            static_cast<unsigned>(CV_UTIL_AT_CMD_MAX));
    return -E2BIG;
  }
  if (!cmd_name_ok(cmd)) {
    return -EINVAL;
  }
  // The text goes through "%s" so that a "%" inside the command is not taken as a conversion. The
  // same buffer receives the answer, which is why the log below takes the name from fmt, stopping
  // at its first "%".
  int err = vlk_modem_at_cmd(cmd, sizeof(cmd), "%s", cmd);
  if (err == -E2BIG) {
    LOG_ERR("AT response to \"%.*s\" truncated at %u B", static_cast<int>(name_len(fmt, "=?%")), fmt,
            static_cast<unsigned>(CV_UTIL_AT_CMD_MAX));
  }
  return err;
}

int cv_util_at_scanf(const char *cmd, const char *fmt, ...) {
  if (!cmd_name_ok(cmd)) {
    return -EINVAL;
  }
  char answer[kAnswerSize];
  answer[0] = '\0';
  int err = vlk_modem_at_cmd(answer, sizeof(answer), "%s", cmd);
  // A truncated answer is still scanned, since the wanted fields may lie in the part that fitted.
  // Other negative results end the call.
  if (err == -E2BIG) {
    LOG_ERR("AT response to \"%.*s\" truncated at %u B", static_cast<int>(name_len(cmd, "=?")), cmd,
            static_cast<unsigned>(kAnswerSize - 1));
    answer[kAnswerSize - 1] = '\0';
  } else if (err < 0) {
    return err;
  }
  va_list ap;
  va_start(ap, fmt);
  int items = vsscanf(answer, fmt, ap);
  va_end(ap);
  // Zero matches and an empty answer both become -EBADMSG, so a caller never sees 0. Fields
  // skipped with "%*" are not counted.
  return items > 0 ? items : -EBADMSG;
}

int cv_util_at_cmd_no_intercept(char *buf, size_t len, const char *at_cmd) {
  // With len below 2 the scan width len - 1 would be 0, which is no valid width.
  if (buf == nullptr || len < 2 || at_cmd == nullptr) {
    return -EINVAL;
  }
  char format[32];
  char second[16];
  buf[0] = '\0';
  second[0] = '\0';
  (void)snprintf(format, sizeof(format), "%%%u[^\r]\r\n%%%u[^\r]", static_cast<unsigned>(len - 1),
                 static_cast<unsigned>(sizeof(second) - 1));
  LOG_DBG("%s: Forwarding \"%s\" to modem", __func__, at_cmd);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // For len 64 the pattern is "%63[^\r]\r\n%15[^\r]": the first line lands in buf, the start of
  // the next in second.
  int lines = vlk_modem_at_scanf(at_cmd, format, buf, second);
#pragma GCC diagnostic pop
  if (lines <= 0) {
    LOG_ERR("Forwarding \"%.*s\" failed: %d", static_cast<int>(name_len(at_cmd, "=?")), at_cmd, lines);
    return lines;
  }
  // The final result is the only line or the second one. "OK" alone becomes "OK\r\n"; "+CFUN: 1"
  // followed by "OK" becomes "+CFUN: 1\r\nOK\r\n".
  const char *candidate = lines == 1 ? buf : second;
  if (strcmp(candidate, "OK") == 0) {
    return append(buf, len, lines == 1 ? "\r\n" : "\r\nOK\r\n") ? 0 : -E2BIG;
  }
  if (lines == 1 && strstr(buf, "ERROR") != nullptr) {
    return append(buf, len, "\r\n") ? kErrorResult : -E2BIG;
  }
  // Any other shape, such as several data lines or a first line too long for buf, is replaced by a
  // plain ERROR, so the caller never gets a partial answer as a success.
  buf[0] = '\0';
  return append(buf, len, "ERROR\r\n") ? kErrorResult : -E2BIG;
}

// Either output may be null. Both are emptied first, so a failed query leaves empty strings. addr6
// needs room for NET_INET6_ADDRSTRLEN bytes, as the copy is not bounded.
void util_get_ip_addr(int cid, char *addr4, char *addr6) {
  char cmd[32];
  char first[NET_INET6_ADDRSTRLEN] = "";
  char second[NET_INET6_ADDRSTRLEN] = "";
  if (addr4) {
    addr4[0] = '\0';
  }
  if (addr6) {
    addr6[0] = '\0';
  }
  (void)snprintf(cmd, sizeof(cmd), "AT+CGPADDR=%d", cid);
  int items = cv_util_at_scanf(cmd, "+CGPADDR: %*d,\"%45[.:0-9A-F]\",\"%45[:0-9A-F]\"", first, second);
  if (items <= 0) {
    return;
  }
  if (addr4 && is_ipv4_text(first)) {
    strcpy(addr4, first);
    if (addr6 && items > 1 && is_ipv6_text(second)) {
      strcpy(addr6, second);
    }
  } else if (addr6) {
    // Reached when the first address is not IPv4 or the caller passed no addr4. In the second case
    // a dual-stack answer still has its IPv6 address in second.
    if (is_ipv6_text(first)) {
      strcpy(addr6, first);
    } else if (items > 1 && is_ipv6_text(second)) {
      strcpy(addr6, second);
    }
  }
}

int cv_util_pdn_id_get(uint8_t cid) {
  char cmd[32];
  int id = 0;
  (void)snprintf(cmd, sizeof(cmd), "AT%%XGETPDNID=%u", cid);
  int err = cv_util_at_scanf(cmd, "%%XGETPDNID: %d", &id);
  if (err < 0) {
    LOG_ERR("PDN ID get failed cid=%d err=%d", cid, err);
    return err;
  }
  return id;
}

// Sends the same command twice: the first scan reads the first answer line with IPv4 servers, the
// second the line after it. pdn_info is zeroed up front and stays so on any error.
int cv_util_pdn_dynamic_info_get(uint8_t cid, cv_pdn_dynamic_info *pdn_info) {
  if (pdn_info == nullptr) {
    return -EINVAL;
  }
  *pdn_info = {};
  char cmd[32];
  char dns1[40] = "";
  char dns2[40] = "";
  /* The gateway field with its quotes: "" when there is none. */
  char gw[18] = "";
  uint32_t mtu = 0;
  (void)snprintf(cmd, sizeof(cmd), "AT+CGCONTRDP=%u", cid);
  int err = cv_util_at_scanf(cmd, "+CGCONTRDP: %*u,,\"%*[^\"]\",\"\",%17[^,],\"%15[0-9.]\",\"%15[0-9.]\",,,,,%u", gw,
                             dns1, dns2, &mtu);
  if (err <= 0) {
    // -EBADMSG only says that the answer did not match, so it is passed on without a log entry.
    if (err != -EBADMSG) {
      LOG_ERR("PDN dynamic info get failed: %d", err);
    }
    return err;
  }
  if (!is_ipv4_text(dns1) && !is_ipv6_text(dns1)) {
    /* The first line names IPv6 servers (only an IPv4 text fits the scan;
     * one that starts with a digit is read up to its first colon). */
    return -EBADMSG;
  }
  pdn_info_fill(pdn_info, dns1, dns2, mtu);
  const size_t gw_len = strlen(gw);
  // The quotes are part of the scanned text: an absent gateway reads as "" with length 2, and the
  // longest IPv4 text, 15 characters, gives 17.
  if (gw_len > 2 && gw[0] == '"' && gw[gw_len - 1] == '"') {
    gw[gw_len - 1] = '\0';
    if (is_ipv4_text(gw + 1)) {
      (void)zsock_inet_pton(NET_AF_INET, gw + 1, &pdn_info->gw_addr4);
    }
  }

  // Cleared because the second scan may stop early, and leftovers of the first line would then be
  // stored again.
  dns1[0] = dns2[0] = '\0';
  mtu = 0;
  err = cv_util_at_scanf(cmd,
                         "+%*[^+]+CGCONTRDP: %*u,,\"%*[^\"]\",\"\",%*[^,],\"%39[0-9A-Fa-f:]\",\"%39[0-9A-Fa-f:]\",,,,,%u",
                         dns1, dns2, &mtu);
  // A missing second line is normal for a single-family context, so it does not change the result.
  if (err > 0) {
    pdn_info_fill(pdn_info, dns1, dns2, mtu);
  }
  return 0;
}

int cv_util_cfun_get(void) {
  int mode = 0;
  int err = cv_util_at_scanf("AT+CFUN?", "+CFUN: %d", &mode);
  if (err < 0) {
    LOG_ERR("CFUN mode get failed: %d", err);
    return err;
  }
  return mode;
}

bool cv_util_cfun_is_lte_enabled(void) {
  int mode = cv_util_cfun_get();
  return mode == 1 || mode == 21;
}

int cv_util_cereg_get(void) {
  int stat = 0;
  // The first number, the reporting mode, is skipped: "+CEREG: 2,5" gives 5.
  int err = cv_util_at_scanf("AT+CEREG?", "+CEREG: %*d,%d", &stat);
  if (err < 0) {
    LOG_ERR("CEREG status get failed: %d", err);
    return err;
  }
  return stat;
}

bool cv_util_cereg_is_registered(void) {
  int stat = cv_util_cereg_get();
  // In the 3GPP numbering 1 is registered at home and 5 is roaming. A negative error matches
  // neither.
  return stat == 1 || stat == 5;
}

bool cv_util_is_cid_active(uint8_t cid) {
  char cmd[32];
  int got = -1;
  (void)snprintf(cmd, sizeof(cmd), "AT+CGPADDR=%u", cid);
  // Only the echoed context id is tested, not the addresses. The start value -1 can equal no cid.
  return cv_util_at_scanf(cmd, "+CGPADDR: %d", &got) == 1 && got == cid;
}

int util_resolve_host(int cid, const char *host, uint16_t port, int family, net_sockaddr *sa) {
  if (sa == nullptr) {
    return DNS_EAI_AGAIN;
  }
  /* The service text carries the PDN id of the context, which the modem
   * socket layer reads; the default context is PDN 0. */
  int pdn_id = 0;
  if (cid != 0) {
    pdn_id = cv_util_pdn_id_get(static_cast<uint8_t>(cid));
    if (pdn_id < 0) {
      return pdn_id;
    }
  }
  zsock_addrinfo hints{};
  hints.ai_flags = kResolveFlags;
  hints.ai_family = family;
  char service[9];
  const int len = snprintf(service, sizeof(service), "%hu:%d", port, pdn_id);
  // Eight characters fit, such as "65535:99"; a longer text is refused, since a cut PDN id would
  // name another connection.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(service)) {
    return -EINVAL;
  }

  zsock_addrinfo *ai = nullptr;
  int err = zsock_getaddrinfo(host, service, &hints, &ai);
  if (err == 0) {
    // Only the first result is used, and it is copied before the list is freed. sa is already
    // overwritten when the family check fails.
    memcpy(sa, ai->ai_addr, sizeof(*sa));
    if (sa->sa_family != NET_AF_INET && sa->sa_family != NET_AF_INET6) {
      err = DNS_EAI_ADDRFAMILY;
    }
    zsock_freeaddrinfo(ai);
  }
  if (err == DNS_EAI_SYSTEM) {
    // Saved before logging, which could change errno.
    int e = errno;
    LOG_ERR("zsock_getaddrinfo() error: %d %s", e, strerror(e));
    /* A system error is a negative errno like every other failure, so no
     * caller mistakes it for success. */
    return e > 0 ? -e : DNS_EAI_SYSTEM;
  }
  if (err != 0) {
    LOG_ERR("zsock_getaddrinfo() error: %d %s", err, zsock_gai_strerror(err));
  }
  return err;
}

// Any family but IPv4 is read as IPv6, so peer must be one of the two. addr needs
// NET_INET6_ADDRSTRLEN bytes for both, because that size is passed on. The port is returned in
// host byte order.
int util_get_peer_addr(const net_sockaddr *peer, char *addr, uint16_t *port) {
  const void *src;
  net_sa_family_t family;
  if (peer->sa_family == NET_AF_INET) {
    const auto *in = reinterpret_cast<const net_sockaddr_in *>(peer);
    family = NET_AF_INET;
    src = &in->sin_addr;
    *port = net_ntohs(in->sin_port);
  } else {
    const auto *in6 = reinterpret_cast<const net_sockaddr_in6 *>(peer);
    family = NET_AF_INET6;
    src = &in6->sin6_addr;
    *port = net_ntohs(in6->sin6_port);
  }
  if (zsock_inet_ntop(family, src, addr, NET_INET6_ADDRSTRLEN) == nullptr) {
    LOG_ERR("zsock_inet_ntop() error: %d", -errno);
    return -errno;
  }
  return 0;
}

int cv_util_mcuboot_active_slot(void) {
  bool s0_active = false;
  int err = tfm_platform_s0_active(kS0Address, kS1Address, &s0_active);
  if (err) {
    LOG_ERR("MCUboot active slot read failed: %d", err);
    return err;
  }
  // 0 stands for S0 and 1 for S1; errors from the platform call are passed on unchanged.
  return s0_active ? 0 : 1;
}

// Finds the active slot first, then reads the firmware info at that slot's address. *version is
// written only on success.
int cv_util_mcuboot_active_version(uint32_t *version) {
  bool s0_active = false;
  int err = tfm_platform_s0_active(kS0Address, kS1Address, &s0_active);
  if (err) {
    return err;
  }
  fw_info info{};
  err = tfm_platform_firmware_info(s0_active ? kS0Address : kS1Address, &info);
  if (err) {
    return err;
  }
  *version = info.version;
  return 0;
}

// Returns true on a match, unlike strcasecmp, which returns 0. The equal-length check keeps the
// loop inside both strings.
bool cv_util_casecmp(const char *str1, const char *str2) {
  size_t n = strlen(str1);
  if (n != strlen(str2)) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    if (toupper(static_cast<unsigned char>(str1[i])) != toupper(static_cast<unsigned char>(str2[i]))) {
      return false;
    }
  }
  return true;
}

// *len is the buffer size on entry and the string length on success; on error both outputs are
// untouched.
int util_string_get(at_parser *parser, size_t index, char *value, size_t *len) {
  const char *str;
  size_t n;
  int err = at_parser_string_ptr_get(parser, index, &str, &n);
  if (err) {
    return err;
  }
  // ">=" keeps a byte for the terminator: an 8-byte buffer takes at most 7 characters.
  if (n >= *len) {
    return -ENOMEM;
  }
  memcpy(value, str, n);
  value[n] = '\0';
  *len = n;
  return 0;
}

bool cv_util_at_bare_set(at_parser_cmd_type cmd_type, const at_parser *parser, uint32_t param_count) {
  (void)parser;
  // The parser counts the command name as a parameter, so 1 means that nothing follows it.
  return cmd_type == AT_PARSER_CMD_TYPE_SET && param_count == 1;
}
