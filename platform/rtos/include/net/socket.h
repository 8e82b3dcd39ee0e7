/*
 * The BSD socket layer: socket calls on descriptors, socket families
 * served by registered providers (the modem offload among them), poll over
 * any mix of descriptors, name look-up through the registered DNS offload,
 * and address text conversion. Numbering is the RTOS's, not the host's.
 * Socket calls return -1 and set errno on failure.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "net/fdtable.h"
#include "rtos/kernel.h"

/* The host's <sys/socket.h> spells some option names as macros; these
 * names are the RTOS's. */
#undef SO_REUSEADDR
#undef SO_ERROR
#undef SO_RCVTIMEO
#undef SO_SNDTIMEO
#undef SO_BINDTODEVICE

/* Families, types, protocols. */
inline constexpr int NET_AF_UNSPEC = 0;
inline constexpr int NET_AF_INET = 1;
inline constexpr int NET_AF_INET6 = 2;
inline constexpr int NET_AF_PACKET = 3;
inline constexpr int NET_SOCK_STREAM = 1;
inline constexpr int NET_SOCK_DGRAM = 2;
inline constexpr int NET_SOCK_RAW = 3;
/* Type bits asking for the platform's own stack instead of an offload. */
inline constexpr int SOCK_NATIVE = static_cast<int>(0x80000000u);
inline constexpr int SOCK_NATIVE_TLS = 0x40000000;
inline constexpr int NET_IPPROTO_IP = 0;
inline constexpr int NET_IPPROTO_TCP = 6;
inline constexpr int NET_IPPROTO_UDP = 17;
inline constexpr int NET_IPPROTO_IPV6 = 41;
inline constexpr int NET_IPPROTO_RAW = 255;
inline constexpr int NET_IPPROTO_TLS_1_0 = 256;
inline constexpr int NET_IPPROTO_TLS_1_1 = 257;
inline constexpr int NET_IPPROTO_TLS_1_2 = 258;
inline constexpr int NET_IPPROTO_DTLS_1_0 = 272;
inline constexpr int NET_IPPROTO_DTLS_1_2 = 273;
inline constexpr int NET_ETH_P_ALL = 0x0003;

/* Option levels. */
inline constexpr int SOL_SOCKET = 1;
inline constexpr int SOL_TLS = 282;
inline constexpr int SOL_PDN = 512;

/* Socket-level options (SOL_SOCKET). */
inline constexpr int SO_REUSEADDR = 2;
inline constexpr int SO_ERROR = 4;
inline constexpr int SO_RCVTIMEO = 20;
inline constexpr int SO_SNDTIMEO = 21;
inline constexpr int SO_BINDTODEVICE = 25;
inline constexpr int SO_EXCEPTIONAL_DATA = 1033;
inline constexpr int SO_KEEPOPEN = 1034;
inline constexpr int SO_BINDTOPDN = 1040;
inline constexpr int SO_RAI = 1061;
inline constexpr int SO_SENDCB = 1063;
inline constexpr int SO_POLLCB = 1064;
/* Other levels' options. */
inline constexpr int SO_IP_ECHO_REPLY = 1031;          /* NET_IPPROTO_IP */
inline constexpr int SO_IPV6_ECHO_REPLY = 1032;        /* NET_IPPROTO_IPV6 */
inline constexpr int SO_IPV6_DELAYED_ADDR_REFRESH = 1062; /* NET_IPPROTO_IPV6 */
inline constexpr int SO_TCP_SRV_SESSTIMEO = 1055;      /* NET_IPPROTO_TCP */
inline constexpr int SO_SILENCE_ALL = 1030;            /* SOL_PDN */

/* TLS options (SOL_TLS). */
inline constexpr int TLS_SEC_TAG_LIST = 1;
inline constexpr int TLS_HOSTNAME = 2;
inline constexpr int TLS_CIPHERSUITE_LIST = 3;
inline constexpr int TLS_CIPHERSUITE_USED = 4;
inline constexpr int TLS_PEER_VERIFY = 5;
inline constexpr int TLS_DTLS_ROLE = 6;
inline constexpr int TLS_SESSION_CACHE = 12;
inline constexpr int TLS_SESSION_CACHE_PURGE = 13;
inline constexpr int TLS_DTLS_CID = 14;
inline constexpr int TLS_DTLS_CID_STATUS = 15;
inline constexpr int TLS_DTLS_HANDSHAKE_TIMEO = 1018;
inline constexpr int TLS_DTLS_CONN_SAVE = 1019;
inline constexpr int TLS_DTLS_CONN_LOAD = 1020;
inline constexpr int TLS_DTLS_CID_VALUE = 1021;
inline constexpr int TLS_DTLS_FRAG_EXT = 1022;
inline constexpr int TLS_PEER_VERIFY_NONE = 0;
inline constexpr int TLS_PEER_VERIFY_OPTIONAL = 1;
inline constexpr int TLS_PEER_VERIFY_REQUIRED = 2;

/* Message flags. */
inline constexpr int ZSOCK_MSG_PEEK = 0x2;
inline constexpr int ZSOCK_MSG_DONTWAIT = 0x40;
inline constexpr int ZSOCK_MSG_WAITALL = 0x100;
inline constexpr int ZSOCK_MSG_WAITACK = 0x200;

/* zsock_shutdown directions. */
inline constexpr int ZSOCK_SHUT_RD = 0;
inline constexpr int ZSOCK_SHUT_WR = 1;
inline constexpr int ZSOCK_SHUT_RDWR = 2;

/* Poll events. */
inline constexpr short ZSOCK_POLLIN = 0x01;
inline constexpr short ZSOCK_POLLPRI = 0x02;
inline constexpr short ZSOCK_POLLOUT = 0x04;
inline constexpr short ZSOCK_POLLERR = 0x08;
inline constexpr short ZSOCK_POLLHUP = 0x10;
inline constexpr short ZSOCK_POLLNVAL = 0x20;

/* Name look-up flags and result codes. */
inline constexpr int ZSOCK_AI_CANONNAME = 0x2;
inline constexpr int ZSOCK_AI_NUMERICSERV = 0x400;
inline constexpr int ZSOCK_AI_PDNSERV = 0x1000;
inline constexpr int DNS_EAI_BADFLAGS = -1;
inline constexpr int DNS_EAI_NONAME = -2;
inline constexpr int DNS_EAI_AGAIN = -3;
inline constexpr int DNS_EAI_FAIL = -4;
inline constexpr int DNS_EAI_NODATA = -5;
inline constexpr int DNS_EAI_FAMILY = -6;
inline constexpr int DNS_EAI_SOCKTYPE = -7;
inline constexpr int DNS_EAI_SERVICE = -8;
inline constexpr int DNS_EAI_ADDRFAMILY = -9;
inline constexpr int DNS_EAI_MEMORY = -10;
inline constexpr int DNS_EAI_SYSTEM = -11;

using net_socklen_t = uint32_t;
using net_sa_family_t = uint16_t;

struct net_in_addr {
  union {
    uint8_t s4_addr[4];
    uint32_t s_addr; /* network order */
  };
};
struct net_in6_addr {
  union {
    uint8_t s6_addr[16];
    uint16_t s6_addr16[8];
    uint32_t s6_addr32[4];
  };
};

inline constexpr size_t NET_INET_ADDRSTRLEN = 16;
inline constexpr size_t NET_INET6_ADDRSTRLEN = 46;

struct net_sockaddr_in {
  net_sa_family_t sin_family;
  uint16_t sin_port; /* network order */
  net_in_addr sin_addr;
};
static_assert(sizeof(net_sockaddr_in) == 8);

struct net_sockaddr_in6 {
  net_sa_family_t sin6_family;
  uint16_t sin6_port; /* network order */
  net_in6_addr sin6_addr;
  uint8_t sin6_scope_id;
};
static_assert(sizeof(net_sockaddr_in6) == 24);

/* Packet-family address. */
struct net_sockaddr_ll {
  net_sa_family_t sll_family;
  uint16_t sll_protocol;
  int sll_ifindex;
  uint16_t sll_hatype;
  uint8_t sll_pkttype;
  uint8_t sll_halen;
  uint8_t sll_addr[8];
};

/* Room for any of the above. */
struct alignas(4) net_sockaddr {
  net_sa_family_t sa_family;
  uint8_t data[22];
};
static_assert(sizeof(net_sockaddr) == 24);
using net_sockaddr_storage = net_sockaddr;

/* 16-byte time value. */
struct zsock_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};
static_assert(sizeof(zsock_timeval) == 16);

struct net_iovec {
  void *iov_base;
  size_t iov_len;
};
struct net_msghdr {
  void *msg_name;
  net_socklen_t msg_namelen;
  net_iovec *msg_iov;
  size_t msg_iovlen;
  void *msg_control;
  size_t msg_controllen;
  int msg_flags;
};

struct zsock_pollfd {
  int fd;
  short events;
  short revents;
};

struct zsock_addrinfo {
  zsock_addrinfo *ai_next;
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  net_socklen_t ai_addrlen;
  net_sockaddr *ai_addr;
  char *ai_canonname;
};

/* Poll-callback option value (SOL_SOCKET, SO_POLLCB): called from the
 * interrupt with the descriptor, the registered events and what is ready. */
struct socket_hdk_pollcb_params {
  int fd;
  short events;
  short revents;
};
struct socket_hdk_pollcb {
  void (*callback)(socket_hdk_pollcb_params *params);
  int16_t events;
  bool oneshot;
};
static_assert(sizeof(socket_hdk_pollcb) == 8);

/* Send-callback option value (SOL_SOCKET, SO_SENDCB): called from the
 * interrupt when a send is acknowledged (status 0) or failed. */
struct socket_hdk_sendcb_params {
  int fd;
  int status;
  size_t bytes_sent;
};
struct socket_hdk_sendcb {
  void (*callback)(const socket_hdk_sendcb_params *params);
};
static_assert(sizeof(socket_hdk_sendcb) == 4);

/* Operations of a socket object, in this order; unset slots answer
 * EOPNOTSUPP. */
struct socket_op_vtable {
  fd_op_vtable fd_vtable;
  int (*shutdown)(void *obj, int how);
  int (*bind)(void *obj, const net_sockaddr *addr, net_socklen_t addrlen);
  int (*connect)(void *obj, const net_sockaddr *addr, net_socklen_t addrlen);
  int (*listen)(void *obj, int backlog);
  int (*accept)(void *obj, net_sockaddr *addr, net_socklen_t *addrlen);
  ssize_t (*sendto)(void *obj, const void *buf, size_t len, int flags, const net_sockaddr *dest_addr,
                    net_socklen_t addrlen);
  ssize_t (*recvfrom)(void *obj, void *buf, size_t max_len, int flags, net_sockaddr *src_addr,
                      net_socklen_t *addrlen);
  int (*getsockopt)(void *obj, int level, int optname, void *optval, net_socklen_t *optlen);
  int (*setsockopt)(void *obj, int level, int optname, const void *optval, net_socklen_t optlen);
  ssize_t (*sendmsg)(void *obj, const net_msghdr *msg, int flags);
  ssize_t (*recvmsg)(void *obj, net_msghdr *msg, int flags);
  int (*getpeername)(void *obj, net_sockaddr *addr, net_socklen_t *addrlen);
  int (*getsockname)(void *obj, net_sockaddr *addr, net_socklen_t *addrlen);
};

/* A socket family provider: asked in priority order (lower first); the
 * first that supports the triple creates the socket (a descriptor, or -1
 * with errno). */
struct net_socket_register {
  int family;
  bool (*is_supported)(int family, int type, int proto);
  int (*handler)(int family, int type, int proto);
  int prio;
  net_socket_register *next;
};
void net_socket_provider_add(net_socket_register *reg);
struct z_net_socket_registrar {
  explicit z_net_socket_registrar(net_socket_register *reg) { net_socket_provider_add(reg); }
};
#define NET_SOCKET_REGISTER(socket_name, prio, _family, _is_supported, _handler)                     \
  net_socket_register __net_socket_register_##prio##_##socket_name = {(_family), (_is_supported), \
                                                                      (_handler), (prio), nullptr}; \
  static z_net_socket_registrar _net_socket_registrar_##socket_name{                              \
      &__net_socket_register_##prio##_##socket_name}
#define NET_SOCKET_OFFLOAD_REGISTER(socket_name, prio, _family, _is_supported, _handler) \
  NET_SOCKET_REGISTER(socket_name, prio, _family, _is_supported, _handler)

/* Socket calls. */
int zsock_socket(int family, int type, int proto);
int zsock_close(int sock);
int zsock_shutdown(int sock, int how);
int zsock_bind(int sock, const net_sockaddr *addr, net_socklen_t addrlen);
int zsock_connect(int sock, const net_sockaddr *addr, net_socklen_t addrlen);
int zsock_listen(int sock, int backlog);
int zsock_accept(int sock, net_sockaddr *addr, net_socklen_t *addrlen);
ssize_t zsock_send(int sock, const void *buf, size_t len, int flags);
ssize_t zsock_sendto(int sock, const void *buf, size_t len, int flags, const net_sockaddr *dest_addr,
                     net_socklen_t addrlen);
ssize_t zsock_sendmsg(int sock, const net_msghdr *msg, int flags);
ssize_t zsock_recv(int sock, void *buf, size_t max_len, int flags);
ssize_t zsock_recvfrom(int sock, void *buf, size_t max_len, int flags, net_sockaddr *src_addr,
                       net_socklen_t *addrlen);
int zsock_getsockopt(int sock, int level, int optname, void *optval, net_socklen_t *optlen);
int zsock_setsockopt(int sock, int level, int optname, const void *optval, net_socklen_t optlen);
int zsock_getpeername(int sock, net_sockaddr *addr, net_socklen_t *addrlen);
int zsock_getsockname(int sock, net_sockaddr *addr, net_socklen_t *addrlen);
int zsock_fcntl(int sock, int cmd, ...);
/* Waits up to timeout ms (negative: forever) until one of the descriptors
 * is ready; returns how many have revents, 0 on time-out, -1 with errno. */
int zsock_poll(zsock_pollfd *fds, int nfds, int timeout);

/* Name look-up through the registered DNS offload: 0 or a DNS_EAI_ code
 * (DNS_EAI_SYSTEM leaves the cause in errno). */
int zsock_getaddrinfo(const char *host, const char *service, const zsock_addrinfo *hints,
                      zsock_addrinfo **res);
void zsock_freeaddrinfo(zsock_addrinfo *ai);
const char *zsock_gai_strerror(int errcode);

/* Address text: 1 when converted, 0 for bad text, -1 (errno EAFNOSUPPORT)
 * for another family. */
int zsock_inet_pton(net_sa_family_t family, const char *src, void *dst);
/* dst, or null (errno EAFNOSUPPORT or ENOSPC). */
char *zsock_inet_ntop(net_sa_family_t family, const void *src, char *dst, size_t size);
char *net_addr_ntop(net_sa_family_t family, const void *src, char *dst, size_t size);
int net_addr_pton(net_sa_family_t family, const char *src, void *dst);

/* Byte order of the network. */
constexpr uint16_t net_htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint16_t net_ntohs(uint16_t v) { return net_htons(v); }
constexpr uint32_t net_htonl(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr uint32_t net_ntohl(uint32_t v) { return net_htonl(v); }
