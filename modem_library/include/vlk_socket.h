/*
 * The IP client's socket interface: BSD-like sockets, options and name
 * look-up on the modem's IP stack. Functions return -1 and set errno on
 * failure unless stated.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using vlk_socklen_t = uint32_t;

/* These numbers are the library's own. On Linux, for one, AF_INET is 2, which means VLK_AF_INET6
   here, so a system's family constant must be translated before it is passed in. */
inline constexpr int VLK_AF_UNSPEC = 0;
inline constexpr int VLK_AF_INET = 1;
inline constexpr int VLK_AF_INET6 = 2;
inline constexpr int VLK_AF_PACKET = 3;
inline constexpr int VLK_SOCK_STREAM = 1;
inline constexpr int VLK_SOCK_DGRAM = 2;
inline constexpr int VLK_SOCK_RAW = 3;
inline constexpr int VLK_IPPROTO_IP = 0;
inline constexpr int VLK_IPPROTO_TCP = 6;
inline constexpr int VLK_IPPROTO_UDP = 17;
inline constexpr int VLK_IPPROTO_IPV6 = 41;
inline constexpr int VLK_IPPROTO_RAW = 255;
/* The two secure protocols lie above 255, the largest value of the protocol field in an IP header,
   so they cannot clash with a real IP protocol number. */
inline constexpr int VLK_IPPROTO_TLS_1_2 = 258;
inline constexpr int VLK_IPPROTO_DTLS_1_2 = 273;

/* Send and receive flags. */
inline constexpr int VLK_MSG_PEEK = 0x02;
/* Each flag is a bit of its own, so flags combine with a bitwise or: peeking without waiting is
   0x02 | 0x40 = 0x42. */
inline constexpr int VLK_MSG_DONTWAIT = 0x40;
inline constexpr int VLK_MSG_WAITALL = 0x100;
inline constexpr int VLK_MSG_WAITACK = 0x200;

/* vlk_fcntl. */
inline constexpr int VLK_F_GETFL = 3;
inline constexpr int VLK_F_SETFL = 4;
inline constexpr int VLK_O_NONBLOCK = 0x01;

/* Poll events. */
inline constexpr short VLK_POLLIN = 0x01;
inline constexpr short VLK_POLLOUT = 0x04;
inline constexpr short VLK_POLLERR = 0x08;
inline constexpr short VLK_POLLHUP = 0x10;
inline constexpr short VLK_POLLNVAL = 0x20;

/* Option levels. */
inline constexpr int VLK_SOL_SOCKET = 1;
/* Option names are unique only within a level. Name 2 is VLK_SO_REUSEADDR at the socket level but
   VLK_SO_SEC_HOSTNAME at the TLS level, and 20 is both VLK_SO_RCVTIMEO and
   VLK_SO_SEC_DTLS_FRAG_EXT, so a wrong level selects another option. */
inline constexpr int VLK_SOL_TLS = 282;
inline constexpr int VLK_SOL_PDN = 512;

/* Socket level options. */
inline constexpr int VLK_SO_REUSEADDR = 2;
inline constexpr int VLK_SO_ERROR = 4;
inline constexpr int VLK_SO_RCVTIMEO = 20;
inline constexpr int VLK_SO_SNDTIMEO = 21;
inline constexpr int VLK_SO_EXCEPTIONAL_DATA = 33;
inline constexpr int VLK_SO_KEEPOPEN = 34;
inline constexpr int VLK_SO_BINDTOPDN = 40;
inline constexpr int VLK_SO_POLLCB = 60;
inline constexpr int VLK_SO_RAI = 61;
inline constexpr int VLK_SO_SENDCB = 63;
inline constexpr int VLK_SO_IP_ECHO_REPLY = 31;
inline constexpr int VLK_SO_TCP_SRV_SESSTIMEO = 55;
inline constexpr int VLK_SO_IPV6_ECHO_REPLY = 32;
inline constexpr int VLK_SO_IPV6_DELAYED_ADDR_REFRESH = 62;
inline constexpr int VLK_SO_SILENCE_ALL = 30;

/* TLS level options. */
inline constexpr int VLK_SO_SEC_TAG_LIST = 1;
inline constexpr int VLK_SO_SEC_HOSTNAME = 2;
inline constexpr int VLK_SO_SEC_CIPHERSUITE_LIST = 3;
inline constexpr int VLK_SO_SEC_CIPHERSUITE_USED = 4;
inline constexpr int VLK_SO_SEC_PEER_VERIFY = 5;
inline constexpr int VLK_SO_SEC_ROLE = 6;
inline constexpr int VLK_SO_SEC_SESSION_CACHE = 12;
inline constexpr int VLK_SO_SEC_SESSION_CACHE_PURGE = 13;
inline constexpr int VLK_SO_SEC_DTLS_HANDSHAKE_TIMEO = 14;
inline constexpr int VLK_SO_SEC_DTLS_CID = 15;
inline constexpr int VLK_SO_SEC_DTLS_CID_STATUS = 16;
inline constexpr int VLK_SO_SEC_DTLS_CONN_SAVE = 17;
inline constexpr int VLK_SO_SEC_DTLS_CONN_LOAD = 18;
inline constexpr int VLK_SO_SEC_DTLS_CONN_STATUS = 19;
inline constexpr int VLK_SO_SEC_DTLS_FRAG_EXT = 20;

/* Peer verify and role values. */
inline constexpr int VLK_SEC_PEER_VERIFY_NONE = 0;
inline constexpr int VLK_SEC_PEER_VERIFY_OPTIONAL = 1;
inline constexpr int VLK_SEC_PEER_VERIFY_REQUIRED = 2;
inline constexpr int VLK_SEC_ROLE_CLIENT = 0;
inline constexpr int VLK_SEC_ROLE_SERVER = 1;
inline constexpr size_t VLK_SEC_TAG_MAX = 7;

/* Release-assistance values of VLK_SO_RAI. */
inline constexpr int VLK_RAI_NO_DATA = 1;
inline constexpr int VLK_RAI_LAST = 2;
inline constexpr int VLK_RAI_ONE_RESP = 3;
inline constexpr int VLK_RAI_ONGOING = 4;
inline constexpr int VLK_RAI_WAIT_MORE = 5;

/* Address look-up flags and result codes. */
inline constexpr int VLK_AI_CANONNAME = 0x2;
inline constexpr int VLK_AI_NUMERICSERV = 0x400;
inline constexpr int VLK_AI_PDNSERV = 0x1000;
/* Look-up codes are not negated errno values and must not be mixed with them. They leave gaps at
   -4, -5 and -9, so a table indexed by the negated code needs empty entries there. */
inline constexpr int VLK_EAI_BADFLAGS = -1;
inline constexpr int VLK_EAI_NONAME = -2;
inline constexpr int VLK_EAI_AGAIN = -3;
inline constexpr int VLK_EAI_FAMILY = -6;
inline constexpr int VLK_EAI_SOCKTYPE = -7;
inline constexpr int VLK_EAI_SERVICE = -8;
inline constexpr int VLK_EAI_MEMORY = -10;
inline constexpr int VLK_EAI_SYSTEM = -11;

/* Common view of an address: the family comes first in all three structures, so it can be read
   before casting to the matching type. At 8 bytes this one holds an IPv4 address but not the
   22-byte IPv6 form, so storage for either family must be sized by vlk_sockaddr_in6. */
struct vlk_sockaddr {
  uint16_t sa_family;
  uint8_t sa_data[6];
};

struct vlk_sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port; /* network order */
  uint8_t sin_addr[4];
};
/* 2 + 2 + 4 bytes without the trailing padding of the usual BSD structure, which has 16, so the
   two are not interchangeable. */
static_assert(sizeof(vlk_sockaddr_in) == 8);

/* The members add up to 21 bytes and the 2-byte alignment rounds that up to 22. The last byte is
   padding with no defined value, so compare addresses by member and not with memcmp. */
struct vlk_sockaddr_in6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint8_t sin6_addr[16];
  uint8_t sin6_scope_id;
};
static_assert(sizeof(vlk_sockaddr_in6) == 22);

/* Both parts are 32 bits wide whatever the C library's own timeval uses, so convert member by
   member. 1500 ms is {1, 500000}. */
struct vlk_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct vlk_pollfd {
  int fd;
  short events;
  short revents;
};

/* Poll callback (VLK_SO_POLLCB): called in the IPC interrupt with {handle,
 * the registered events, the events that are set}. */
struct vlk_modem_pollcb {
  /* Runs in interrupt context, so it must be short and must not call anything that may sleep; hand
     longer work to a thread. */
  void (*callback)(vlk_pollfd *pollfd);
  int16_t events;
  bool oneshot;
};
/* 4 + 2 + 1 bytes plus one of padding. The sum holds only with 4-byte pointers, so this header
   compiles for 32-bit targets only. */
static_assert(sizeof(vlk_modem_pollcb) == 8);

/* Send callback (VLK_SO_SENDCB): called in the IPC interrupt when the
 * network acknowledged a send. */
struct vlk_modem_sendcb_params {
  int fd;
  int status; /* 0 or an errno */
  size_t bytes_sent;
};
struct vlk_modem_sendcb {
  /* The same limits apply as for the poll callback: no sleeping and no long work. */
  void (*callback)(const vlk_modem_sendcb_params *params);
};
static_assert(sizeof(vlk_modem_sendcb) == 4);

/* One node of a singly linked result list; follow ai_next until it is null. ai_family tells which
   address structure ai_addr really points to. */
struct vlk_addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  vlk_socklen_t ai_addrlen;
  vlk_sockaddr *ai_addr;
  char *ai_canonname;
  vlk_addrinfo *ai_next;
};
static_assert(sizeof(vlk_addrinfo) == 32);

int vlk_socket(int family, int type, int protocol);
int vlk_close(int fd);
int vlk_connect(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len);
int vlk_bind(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len);
int vlk_listen(int fd, int backlog);
int vlk_accept(int fd, vlk_sockaddr *address, vlk_socklen_t *address_len);
ssize_t vlk_sendto(int fd, const void *message, size_t length, int flags, const vlk_sockaddr *dest_addr,
                   vlk_socklen_t dest_len);
ssize_t vlk_send(int fd, const void *message, size_t length, int flags);
ssize_t vlk_recvfrom(int fd, void *buffer, size_t length, int flags, vlk_sockaddr *address,
                     vlk_socklen_t *address_len);
ssize_t vlk_recv(int fd, void *buffer, size_t length, int flags);
/* The third argument is not optional as it is in POSIX, so a value must be passed with VLK_F_GETFL
   too. */
int vlk_fcntl(int fd, int cmd, int flags);
/* Sets fd->revents; returns whether any event is set. */
int vlk_poll_one(vlk_pollfd *fd);
int vlk_setsockopt(int fd, int level, int option_name, const void *option_value, vlk_socklen_t option_len);
/* Unlike in vlk_setsockopt, the length is passed by pointer. By BSD convention it holds the
   buffer's size on entry and the option's size on return. */
int vlk_getsockopt(int fd, int level, int option_name, void *option_value, vlk_socklen_t *option_len);
/* 0 or a negative look-up code (VLK_EAI_*; VLK_EAI_SYSTEM sets errno). */
int vlk_getaddrinfo(const char *nodename, const char *servname, const vlk_addrinfo *hints, vlk_addrinfo **res);
/* Takes the list stored by vlk_getaddrinfo. Copy an address out of it first if it is needed later,
   since ai_addr and ai_canonname point to memory that goes with the list. */
void vlk_freeaddrinfo(vlk_addrinfo *res);
