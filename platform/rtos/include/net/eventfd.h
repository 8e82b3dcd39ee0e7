/*
 * Event descriptors: a 64-bit counter behind a descriptor, written to add,
 * read to take the whole count, pollable for input among sockets.
 */
#pragma once

#include <cstdint>

#include "net/fdtable.h"

using eventfd_t = uint64_t;

inline constexpr int EFD_NONBLOCK = ZVFS_O_NONBLOCK;
inline constexpr int EFD_SEMAPHORE = 0x2;

/* Event descriptors open at once. */
inline constexpr int CONFIG_ZVFS_EVENTFD_MAX = 2;

/* A new event descriptor with the initial count; -1 with errno ENFILE
 * (none left) or EINVAL (unknown flags). */
int zvfs_eventfd(unsigned int initval, int flags);
/* Takes the count (one with EFD_SEMAPHORE): 0, or -1 with errno EAGAIN when
 * it is 0 and the descriptor does not block. May sleep. */
int zvfs_eventfd_read(int fd, eventfd_t *value);
/* Adds value: 0, or -1 with errno EINVAL (overflow, or the value all ones). */
int zvfs_eventfd_write(int fd, eventfd_t value);

static inline int eventfd(unsigned int initval, int flags) { return zvfs_eventfd(initval, flags); }
static inline int eventfd_read(int fd, eventfd_t *value) { return zvfs_eventfd_read(fd, value); }
static inline int eventfd_write(int fd, eventfd_t value) { return zvfs_eventfd_write(fd, value); }
