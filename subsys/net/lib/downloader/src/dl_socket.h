/*
 * Socket helpers of the downloader's transports: name look-up, binding,
 * TLS/DTLS set-up and connect with IPv6 to IPv4 fall-back, and plain
 * send, receive, close and time-outs. All may sleep.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "downloader.h"
#include "net/socket.h"

/* Connects *fd to hostname:port. A remote_addr that already has a family
 * is used without a look-up; otherwise the look-up result is stored there.
 * 0, or a negative errno (-EHOSTUNREACH when the name cannot be found,
 * -ECONNREFUSED for a reset connect); *fd is -1 on failure. */
int dl_socket_configure_and_connect(int *fd, int proto, int type, uint16_t port, net_sockaddr *remote_addr,
                                    const char *hostname, const downloader_host_cfg *host_cfg);

/* Closes a descriptor >= 0 and sets it to -1. 0 or -errno. */
int dl_socket_close(int *fd);

/* Shuts both directions of a descriptor >= 0 down (it stays open): a call
 * waiting on it returns. 0 or -errno; 0 for fd -1. */
int dl_socket_shutdown(int fd);

/* Sends all len bytes. 0 or -errno. */
int dl_socket_send(int fd, const void *buf, size_t len);

/* Bytes received (0: the peer closed), or -errno (-EINVAL for fd -1). */
ssize_t dl_socket_recv(int fd, void *buf, size_t len);

/* 0 or -errno. Send: 0 ms leaves the time-out as it is. Receive: 0 ms
 * means no time-out; -EINVAL for fd -1. */
int dl_socket_send_timeout_set(int fd, uint32_t timeout_ms);
int dl_socket_recv_timeout_set(int fd, uint32_t timeout_ms);
