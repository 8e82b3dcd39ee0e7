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

inline constexpr int VLK_AF_INET = 1;
inline constexpr int VLK_AF_INET6 = 2;
inline constexpr int VLK_AF_PACKET = 3;
inline constexpr int VLK_SOCK_STREAM = 1;
inline constexpr int VLK_SOCK_DGRAM = 2;
inline constexpr int VLK_SOCK_RAW = 3;
inline constexpr int VLK_IPPROTO_TCP = 6;
inline constexpr int VLK_IPPROTO_UDP = 17;
inline constexpr int VLK_IPPROTO_RAW = 255;
inline constexpr int VLK_IPPROTO_TLS_1_2 = 258;
inline constexpr int VLK_IPPROTO_DTLS_1_2 = 273;

struct vlk_sockaddr {
  uint16_t sa_family;
  uint8_t sa_data[6];
};

struct vlk_sockaddr_in {
  uint16_t sin_family;
  uint16_t sin_port; /* network order */
  uint8_t sin_addr[4];
};
static_assert(sizeof(vlk_sockaddr_in) == 8);

struct vlk_sockaddr_in6 {
  uint16_t sin6_family;
  uint16_t sin6_port;
  uint8_t sin6_addr[16];
  uint8_t sin6_scope_id;
};
static_assert(sizeof(vlk_sockaddr_in6) == 22);

struct vlk_timeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

struct vlk_pollfd {
  int fd;
  short events;
  short revents;
};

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

int vlk_socket(int family, int type, int protocol);
int vlk_close(int fd);
int vlk_connect(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len);
int vlk_bind(int fd, const vlk_sockaddr *address, vlk_socklen_t address_len);
int vlk_listen(int fd, int backlog);
int vlk_accept(int fd, vlk_sockaddr *address, vlk_socklen_t *address_len);
ssize_t vlk_sendto(int fd, const void *message, size_t length, int flags, const vlk_sockaddr *dest_addr,
                   vlk_socklen_t dest_len);
ssize_t vlk_recvfrom(int fd, void *buffer, size_t length, int flags, vlk_sockaddr *address,
                     vlk_socklen_t *address_len);
int vlk_fcntl(int fd, int cmd, int flags);
int vlk_poll_one(vlk_pollfd *fd);
int vlk_setsockopt(int fd, int level, int option_name, const void *option_value, vlk_socklen_t option_len);
int vlk_getsockopt(int fd, int level, int option_name, void *option_value, vlk_socklen_t *option_len);
/* 0 or a negative look-up code. */
int vlk_getaddrinfo(const char *nodename, const char *servname, const vlk_addrinfo *hints, vlk_addrinfo **res);
void vlk_freeaddrinfo(vlk_addrinfo *res);
