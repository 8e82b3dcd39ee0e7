/*
 * The modem core's IP service (RPC client 4): modem sockets backed by host
 * sockets (TCP, UDP; ICMP echo answered inside the modem for packet and raw
 * sockets), TLS 1.2 and DTLS 1.2 through mbedTLS with the credentials of
 * the security tags, name look-up, and the credential store that "%CMNG"
 * reads and writes.
 *
 * Socket I/O runs on a helper thread of the core; the modem thread only
 * takes requests and hands them on.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/* Registers the IP service (client 4), its scenario sections ("dns",
 * "sockets") and, where the AT service is built in, "AT%CMNG". Call after
 * sim_modem_reset (which forgets services). Closes sockets left from an
 * earlier run. */
void sim_modem_sock_install(void);
/* A start of the modem: the sockets of its run before are gone (their host
 * sockets closed, so peers see the connections end). Modem thread. */
void sim_modem_sock_modem_started(void);

/* ------------------------------------------------------- credentials */

enum sim_modem_cred_type : int {
  SIM_MODEM_CRED_CA_CHAIN = 0,
  SIM_MODEM_CRED_PUBLIC_CERT = 1,
  SIM_MODEM_CRED_PRIVATE_KEY = 2,
  SIM_MODEM_CRED_PSK = 3,
  SIM_MODEM_CRED_IDENTITY = 4,
};

/* CME codes of the store. */
inline constexpr int SIM_MODEM_CME_KEY_NOT_FOUND = 513;
inline constexpr int SIM_MODEM_CME_STORAGE_FULL = 515;
inline constexpr int SIM_MODEM_CME_NOT_ALLOWED_ONLINE = 518;
inline constexpr int SIM_MODEM_CME_INVALID_CONTENT = 527;
inline constexpr int SIM_MODEM_CME_BAD_PARAMETERS = 50;

/* Where the store persists ("" keeps it in memory only, the default);
 * loads what the file holds, replacing the store's content. */
void sim_modem_cred_path_set(const std::string &path);
/* 0 or a CME code (bad type or tag 50, empty content 527, full 515). A
 * credential of the same tag and type is replaced. */
int sim_modem_cred_write(uint32_t tag, int type, const std::string &content);
/* 0 or 513 when absent. */
int sim_modem_cred_delete(uint32_t tag, int type);
bool sim_modem_cred_read(uint32_t tag, int type, std::string *content);
/* {tag, type} of every stored credential, in order; tag filter optional. */
std::vector<std::pair<uint32_t, int>> sim_modem_cred_list(void);
/* Empties the store (and its file). */
void sim_modem_cred_clear(void);

/* ------------------------------------------------------------- names */

/* Adds names to the look-up table (addresses as text, IPv6 before IPv4
 * answered in the given order); an empty list removes the name. */
void sim_modem_dns_set(const std::string &name, std::vector<std::string> addresses);
/* Makes look-ups of a name answer a modem status (6 no name, 3 try
 * again, 4 unreachable); 0 removes it. */
void sim_modem_dns_fail(const std::string &name, uint32_t status);

/* ---------------------------------------------------- failure injection */

struct sim_modem_sock_faults {
  /* The next connect answers this status (0: none). */
  uint32_t connect_status = 0;
  /* Connects never answer (the library's send time-out ends the wait). */
  bool connect_silent = false;
  /* The next send answers this status (0: none). */
  uint32_t send_status = 0;
  /* The next accept answers this status and leaves the connection
   * waiting (0: none). */
  uint32_t accept_status = 0;
  /* The next accept finds the oldest queued connection reset by its peer:
   * the connection is dropped and the accept answers this status (11
   * ECONNABORTED or 12 ECONNRESET; 0: none). Scenario "sockets":
   * "accept_gone_status" (every accept that finds a queued connection). */
  uint32_t accept_gone_status = 0;
  /* The next close answers this status; the socket is closed all the
   * same (0: none). */
  uint32_t close_status = 0;
  /* The next TLS handshake ends with this status (0: none). */
  uint32_t handshake_status = 0;
  /* In-modem ICMP echo: replies come this much later (real time; virtual
   * time waits for them), or never. Scenario "sockets": "icmp_delay_ms",
   * "icmp_silent". */
  uint32_t icmp_delay_ms = 0;
  bool icmp_silent = false;
  /* In-modem ICMP echo: IPv4 replies carry this many bytes of header
   * options (no-operation options, rounded up to whole words, at most 40).
   * Scenario "sockets": "icmp_ip_options". */
  uint32_t icmp_ip_options = 0;
  /* Name look-ups are answered this much firmware time later. Scenario
   * "sockets": "dns_delay_ms". */
  uint32_t dns_delay_ms = 0;
  /* Sends are answered this much firmware time after their bytes went out
   * (a slow network). Scenario "sockets": "send_delay_ms". */
  uint32_t send_delay_ms = 0;
  /* Closes are answered this much firmware time later (the socket closes
   * at once). Scenario "sockets": "close_delay_ms". */
  uint32_t close_delay_ms = 0;
};
void sim_modem_sock_faults_set(const sim_modem_sock_faults &faults);
/* Flow control on all sockets (modem status kinds 3 and 2). The service
 * also turns it on itself when a TCP send (without TLS) finds its host
 * socket full, answering EAGAIN, and off 100 ms later, or when that socket
 * has room again or goes; a send that fits in part is answered with the
 * bytes that went. */
void sim_modem_sock_flow_control(bool on);
/* The connection of a modem socket is reset: error notification with
 * status (12 or 105), host socket closed. */
void sim_modem_sock_reset(int handle, uint32_t status = 12);
/* Sends a modem status notification (0x9004) for a socket. */
void sim_modem_sock_status_notify(int handle, uint32_t kind);
/* A send request as the modem took it: the flags word carries the
 * release-assistance bits (0x01000000-0x10000000), 0x40 for a send that
 * waits for the acknowledgement and 0x80 for one with a send callback. */
struct sim_modem_sock_send_record {
  int handle;
  uint32_t flags;
  size_t bytes;
};
/* The last 64 send requests, oldest first; clear forgets them. */
std::vector<sim_modem_sock_send_record> sim_modem_sock_sends(void);
void sim_modem_sock_sends_clear(void);
/* Number of open modem sockets. */
size_t sim_modem_sock_open_count(void);
/* Rounds of the socket I/O loop since the process started: all of them,
 * and those whose wait ran out with nothing to do (each wait lasts up to
 * 200 ms), so a loop that stops idling shows. */
struct sim_modem_sock_io_rounds {
  uint64_t rounds;
  uint64_t idle;
};
sim_modem_sock_io_rounds sim_modem_sock_io_rounds_get(void);
