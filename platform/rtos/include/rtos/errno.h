/*
 * Error numbers of the RTOS's C library.
 *
 * Firmware code uses these values, which differ from the host's. The host's
 * <errno.h> is included first so that its macros can be replaced; the
 * per-thread errno variable itself is the host's thread-local one (every
 * firmware thread is a host thread).
 */
#pragma once

#include <cerrno>

#undef EPERM
#undef ENOENT
#undef ESRCH
#undef EINTR
#undef EIO
#undef ENXIO
#undef E2BIG
#undef ENOEXEC
#undef EBADF
#undef ECHILD
#undef EAGAIN
#undef ENOMEM
#undef EACCES
#undef EFAULT
#undef ENOTBLK
#undef EBUSY
#undef EEXIST
#undef EXDEV
#undef ENODEV
#undef ENOTDIR
#undef EISDIR
#undef EINVAL
#undef ENFILE
#undef EMFILE
#undef ENOTTY
#undef ETXTBSY
#undef EFBIG
#undef ENOSPC
#undef ESPIPE
#undef EROFS
#undef EMLINK
#undef EPIPE
#undef EDOM
#undef ERANGE
#undef ENOMSG
#undef EDEADLK
#undef ENOLCK
#undef ENOSTR
#undef ENODATA
#undef ETIME
#undef ENOSR
#undef ECOMM
#undef EPROTO
#undef EBADMSG
#undef ENOSYS
#undef ENOTEMPTY
#undef ENAMETOOLONG
#undef ELOOP
#undef EOPNOTSUPP
#undef EPFNOSUPPORT
#undef ECONNRESET
#undef ENOBUFS
#undef EAFNOSUPPORT
#undef EPROTOTYPE
#undef ENOTSOCK
#undef ENOPROTOOPT
#undef ESHUTDOWN
#undef ECONNREFUSED
#undef EADDRINUSE
#undef ECONNABORTED
#undef ENETUNREACH
#undef ENETDOWN
#undef ETIMEDOUT
#undef EHOSTDOWN
#undef EHOSTUNREACH
#undef EINPROGRESS
#undef EALREADY
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef EPROTONOSUPPORT
#undef ESOCKTNOSUPPORT
#undef EADDRNOTAVAIL
#undef ENETRESET
#undef EISCONN
#undef ENOTCONN
#undef ETOOMANYREFS
#undef ENOTSUP
#undef EILSEQ
#undef EOVERFLOW
#undef ECANCELED
#undef EWOULDBLOCK

/* The values are positive. Kernel-style calls return them negated, so -EINVAL is -22, while the
   socket calls return -1 and leave the positive number in errno. Numbers 1 to 34 are the same as
   on Linux, so ERANGE set by a host library function there still compares equal. */
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
/* EWOULDBLOCK below is the same number, so a test for either covers both, and a switch cannot have
   a case for each. */
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define ENOTBLK 15
#define EBUSY 16
#define EEXIST 17
#define EXDEV 18
#define ENODEV 19
#define ENOTDIR 20
#define EISDIR 21
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ETXTBSY 26
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
#define ENOMSG 35
/* From here on many numbers part from Linux, where EDEADLK is 35, the value of ENOMSG here. An
   errno left by a host call there has to be translated by name before firmware code compares it. */
#define EDEADLK 45
#define ENOLCK 46
#define ENOSTR 60
#define ENODATA 61
/* Distinct from ETIMEDOUT (116); a check for one does not catch the other. */
#define ETIME 62
#define ENOSR 63
#define ECOMM 70
#define EPROTO 71
#define EBADMSG 77
#define ENOSYS 88
#define ENOTEMPTY 90
#define ENAMETOOLONG 91
#define ELOOP 92
#define EOPNOTSUPP 95
#define EPFNOSUPPORT 96
#define ECONNRESET 104
#define ENOBUFS 105
#define EAFNOSUPPORT 106
#define EPROTOTYPE 107
#define ENOTSOCK 108
#define ENOPROTOOPT 109
#define ESHUTDOWN 110
#define ECONNREFUSED 111
#define EADDRINUSE 112
#define ECONNABORTED 113
#define ENETUNREACH 114
#define ENETDOWN 115
/* On Linux this is 110, which reads as ESHUTDOWN in this table, so an untranslated host time-out
   would look like a closed socket. */
#define ETIMEDOUT 116
#define EHOSTDOWN 117
#define EHOSTUNREACH 118
#define EINPROGRESS 119
#define EALREADY 120
#define EDESTADDRREQ 121
#define EMSGSIZE 122
#define EPROTONOSUPPORT 123
#define ESOCKTNOSUPPORT 124
#define EADDRNOTAVAIL 125
#define ENETRESET 126
#define EISCONN 127
#define ENOTCONN 128
#define ETOOMANYREFS 129
/* Differs from EOPNOTSUPP (95), although Linux gives both names one value. Code that handles an
   unsupported operation must test for the name the callee really returns, or for both. */
#define ENOTSUP 134
#define EILSEQ 138
#define EOVERFLOW 139
#define ECANCELED 140
/* Defined through EAGAIN, so it follows that value if it is ever changed. */
#define EWOULDBLOCK EAGAIN
