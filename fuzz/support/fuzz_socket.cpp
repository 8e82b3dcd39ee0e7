/*
 * Stands in for the network below the socket API, so a unit's reads are served from memory. A
 * script set beforehand waits in one global slot until the next socket is created, which takes it
 * over as its receive queue. Reads consume that queue, poll reports readiness from it, and the
 * send hook may replace what is left of it. Socket state lives in a fixed table whose entries are
 * the objects behind the file descriptors, taken at creation and freed at close. Script and hook
 * must therefore be set before the socket or the send they are meant for.
 */
#include "fuzz_socket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "net/fdtable.h"
#include "net/socket.h"
#include "net/socket_offload.h"
#include "rtos/errno.h"
#include "rtos/kernel.h"

namespace {

struct fsock {
	bool used;
	int type;
	bool nonblock;
	std::deque<std::string> rx;
	size_t rx_at; /* read offset into rx.front() */
	k_poll_signal sig; /* never raised: the script is all there from the start */
};

fsock g_socks[CONFIG_ZVFS_OPEN_MAX];
// Moved into the next socket created and then emptied, so a second socket without a script of its
// own starts with nothing to read.
std::vector<std::string> g_next;
// Shared by all sockets and kept across inputs until it is replaced.
std::function<void(const std::string &, std::vector<std::string> *)> g_on_send;

int fail(int err)
{
	errno = err;
	return -1;
}

bool readable(const fsock *s)
{
	/* A stream at its end reads as closed, which poll reports as readable. */
	return !s->rx.empty() || s->type == NET_SOCK_STREAM;
}

ssize_t fs_recvfrom(void *obj, void *buf, size_t max_len, int flags, net_sockaddr *src, net_socklen_t *srclen)
{
	auto *s = static_cast<fsock *>(obj);
	if (src != nullptr && srclen != nullptr) {
		net_sockaddr_in in{};
		in.sin_family = NET_AF_INET;
		in.sin_addr.s_addr = net_htonl(0x7F000001);
		const net_socklen_t n = std::min<net_socklen_t>(*srclen, sizeof(in));
		std::memcpy(src, &in, n);
		*srclen = sizeof(in);
	}
	if (s->rx.empty()) {
		if (s->type == NET_SOCK_STREAM) {
			return 0;
		}
		(void)flags;
		// Returned whether or not the socket is non-blocking: nothing could arrive later to end a
		// wait.
		return fail(EAGAIN);
	}
	std::string &piece = s->rx.front();
	size_t n;
	if (s->type == NET_SOCK_STREAM) {
		// A read never runs on into the next piece. With a 5-byte piece and max_len 3, reads give
		// 3 and then 2 bytes, and the second one drops the piece. An empty piece gives 0, which a
		// stream reader takes as the end.
		n = std::min(max_len, piece.size() - s->rx_at);
		std::memcpy(buf, piece.data() + s->rx_at, n);
		s->rx_at += n;
		if (s->rx_at == piece.size()) {
			s->rx.pop_front();
			s->rx_at = 0;
		}
	} else {
		// The piece goes away even when max_len is smaller; the bytes that did not fit are lost,
		// as with a real datagram.
		n = std::min(max_len, piece.size());
		std::memcpy(buf, piece.data(), n);
		s->rx.pop_front();
	}
	return static_cast<ssize_t>(n);
}

ssize_t fs_sendto(void *obj, const void *buf, size_t len, int, const net_sockaddr *, net_socklen_t)
{
	auto *s = static_cast<fsock *>(obj);
	if (g_on_send) {
		std::vector<std::string> rest(s->rx.begin(), s->rx.end());
		g_on_send(std::string(static_cast<const char *>(buf), len), &rest);
		s->rx.assign(rest.begin(), rest.end());
		// The front piece may now be another, shorter one; an old offset would make size() - rx_at
		// wrap around.
		s->rx_at = 0;
	}
	return static_cast<ssize_t>(len);
}

ssize_t fs_read(void *obj, void *buf, size_t sz) { return fs_recvfrom(obj, buf, sz, 0, nullptr, nullptr); }
ssize_t fs_write(void *obj, const void *buf, size_t sz) { return fs_sendto(obj, buf, sz, 0, nullptr, 0); }

int fs_close(void *obj)
{
	auto *s = static_cast<fsock *>(obj);
	s->rx.clear();
	s->used = false;
	return 0;
}

int fs_ioctl(void *obj, unsigned int request, va_list args)
{
	auto *s = static_cast<fsock *>(obj);
	switch (request) {
	case ZFD_IOCTL_POLL_PREPARE: {
		auto *pfd = va_arg(args, zsock_pollfd *);
		auto **pev = va_arg(args, k_poll_event **);
		auto *end = va_arg(args, k_poll_event *);
		if (*pev == end) {
			return -ENOMEM;
		}
		// The signal only fills the event slot that poll expects. A datagram socket with an empty
		// queue, polled for input alone, thus waits until poll's own time-out.
		k_poll_event_init(*pev, K_POLL_TYPE_SIGNAL, K_POLL_MODE_NOTIFY_ONLY, &s->sig);
		(*pev)++;
		// -EALREADY tells poll that the socket is ready now, so that it does not wait. Output is
		// always ready.
		return ((pfd->events & ZSOCK_POLLIN) && readable(s)) || (pfd->events & ZSOCK_POLLOUT) ? -EALREADY : 0;
	}
	case ZFD_IOCTL_POLL_UPDATE: {
		// Must step over exactly the one event that the prepare request added, or the sockets
		// polled after this one would read the wrong events.
		auto *pfd = va_arg(args, zsock_pollfd *);
		auto **pev = va_arg(args, k_poll_event **);
		(*pev)++;
		short ev = ZSOCK_POLLOUT;
		if (readable(s)) {
			ev |= ZSOCK_POLLIN;
		}
		pfd->revents = static_cast<short>(ev & pfd->events);
		return 0;
	}
	case ZFD_IOCTL_SET_LOCK:
		return 0;
	case ZVFS_F_GETFL:
		return s->nonblock ? ZVFS_O_NONBLOCK : 0;
	case ZVFS_F_SETFL:
		s->nonblock = (va_arg(args, int) & ZVFS_O_NONBLOCK) != 0;
		return 0;
	default:
		return fail(EINVAL);
	}
}

int fs_connect(void *, const net_sockaddr *, net_socklen_t) { return 0; }
int fs_bind(void *, const net_sockaddr *, net_socklen_t) { return 0; }
int fs_shutdown(void *, int) { return 0; }
int fs_setsockopt(void *, int, int, const void *, net_socklen_t) { return 0; }
int fs_getsockopt(void *, int, int, void *optval, net_socklen_t *optlen)
{
	if (optval != nullptr && optlen != nullptr) {
		// All zeros also means that a query for the pending socket error reads as no error.
		std::memset(optval, 0, *optlen);
	}
	return 0;
}
int fs_getname(void *, net_sockaddr *addr, net_socklen_t *addrlen)
{
	if (addr != nullptr && addrlen != nullptr) {
		net_sockaddr_in in{};
		in.sin_family = NET_AF_INET;
		in.sin_addr.s_addr = net_htonl(0x7F000001);
		const net_socklen_t n = std::min<net_socklen_t>(*addrlen, sizeof(in));
		std::memcpy(addr, &in, n);
		*addrlen = sizeof(in);
	}
	return 0;
}

// Filled by position, so the order must follow the struct. fs_getname stands twice: local and peer
// address read the same.
const socket_op_vtable kOps = {
	{fs_read, fs_write, fs_close, fs_ioctl},
	fs_shutdown,
	fs_bind,
	fs_connect,
	nullptr,
	nullptr,
	fs_sendto,
	fs_recvfrom,
	fs_getsockopt,
	fs_setsockopt,
	nullptr,
	nullptr,
	fs_getname,
	fs_getname,
};

bool is_supported(int family, int, int) { return family == NET_AF_INET || family == NET_AF_INET6; }

int create(int, int type, int)
{
	fsock *s = nullptr;
	for (fsock &slot : g_socks) {
		if (!slot.used) {
			s = &slot;
			break;
		}
	}
	if (s == nullptr) {
		return fail(ENFILE);
	}
	// The slot is marked used and the script taken only after a descriptor is reserved, so a
	// failure here leaves both for the next attempt.
	const int fd = zvfs_reserve_fd();
	if (fd < 0) {
		return -1;
	}
	s->used = true;
	// Bits above the low byte are ignored, and whatever is not a datagram type is treated as a
	// stream.
	s->type = (type & 0xFF) == NET_SOCK_DGRAM ? NET_SOCK_DGRAM : NET_SOCK_STREAM;
	s->nonblock = false;
	s->rx.assign(g_next.begin(), g_next.end());
	s->rx_at = 0;
	g_next.clear();
	k_poll_signal_init(&s->sig);
	zvfs_finalize_typed_fd(fd, s, &kOps.fd_vtable, ZVFS_MODE_IFSOCK);
	return fd;
}

net_socket_register g_provider = {NET_AF_UNSPEC, is_supported, create, 0, nullptr};

int resolve(const char *, const char *service, const zsock_addrinfo *hints, zsock_addrinfo **res)
{
	// The address sits in the same block right behind the entry, so release() frees both with one
	// call. calloc leaves ai_next null, which makes this a list of one.
	auto *ai = static_cast<zsock_addrinfo *>(std::calloc(1, sizeof(zsock_addrinfo) + sizeof(net_sockaddr_in)));
	if (ai == nullptr) {
		return DNS_EAI_MEMORY;
	}
	auto *in = reinterpret_cast<net_sockaddr_in *>(ai + 1);
	in->sin_family = NET_AF_INET;
	in->sin_addr.s_addr = net_htonl(0x7F000001);
	// Only numeric services give a port: "5683" becomes 5683, a service name becomes 0.
	in->sin_port = net_htons(static_cast<uint16_t>(service ? std::atoi(service) : 0));
	ai->ai_family = NET_AF_INET;
	ai->ai_socktype = hints ? hints->ai_socktype : NET_SOCK_STREAM;
	ai->ai_protocol = hints ? hints->ai_protocol : 0;
	ai->ai_addrlen = sizeof(net_sockaddr_in);
	ai->ai_addr = reinterpret_cast<net_sockaddr *>(in);
	*res = ai;
	return 0;
}

void release(zsock_addrinfo *res)
{
	while (res != nullptr) {
		zsock_addrinfo *next = res->ai_next;
		std::free(res);
		res = next;
	}
}

const socket_dns_offload kDns = {resolve, release};

} // namespace

void fuzz_socket_init(void)
{
	static bool done;
	if (!done) {
		net_socket_provider_add(&g_provider);
		done = true;
	}
	socket_offload_dns_register(&kDns);
}

void fuzz_socket_script(std::vector<std::string> pieces) { g_next = std::move(pieces); }

void fuzz_socket_on_send(std::function<void(const std::string &, std::vector<std::string> *)> fn)
{
	g_on_send = std::move(fn);
}

void fuzz_coap_answer_match(const std::string &request, std::string *answer, bool token, bool id)
{
	std::string &d = *answer;
	if (request.size() < 4 || d.size() < 4) {
		return;
	}
	// The low four bits of a CoAP message's first byte are its token length; the token follows the
	// 4-byte header.
	const size_t tkl = static_cast<uint8_t>(request[0]) & 0x0F;
	if (request.size() < 4 + tkl) {
		return;
	}
	if (id) {
		d[2] = request[2];
		d[3] = request[3];
	}
	if (token) {
		// Limited to what the answer holds, since substr() throws when it starts past the end.
		const size_t own = std::min<size_t>(static_cast<uint8_t>(d[0]) & 0x0F, d.size() - 4);
		// With a 4-byte request token and an answer starting 0x62, the first byte becomes 0x64,
		// bytes 1 to 3 stay (with the id set above), the 4 token bytes follow, and the rest
		// continues from old byte 6.
		d = std::string(1, static_cast<char>((d[0] & 0xF0) | tkl)) + d.substr(1, 3) + request.substr(4, tkl) +
		    d.substr(4 + own);
	}
}

int fuzz_socket_connect_loopback(int type, int proto, uint16_t port)
{
	const int fd = zsock_socket(NET_AF_INET, type, proto);
	if (fd < 0) {
		__builtin_trap();
	}
	net_sockaddr_in peer{};
	peer.sin_family = NET_AF_INET;
	peer.sin_port = net_htons(port);
	peer.sin_addr.s_addr = net_htonl(0x7F000001);
	if (zsock_connect(fd, reinterpret_cast<net_sockaddr *>(&peer), sizeof(peer)) != 0) {
		__builtin_trap();
	}
	return fd;
}

int fuzz_socket_open_count(void)
{
	int n = 0;
	for (const fsock &s : g_socks) {
		n += s.used ? 1 : 0;
	}
	return n;
}

// Example: 02 41 42 05 43 gives "AB" and "C", the length 5 being cut to the one byte left. A
// length byte at the very end gives an empty piece.
std::vector<std::string> fuzz_socket_pieces(const uint8_t *data, size_t size)
{
	std::vector<std::string> pieces;
	while (size > 0) {
		size_t n = data[0] == 0 ? 256 : data[0];
		data++;
		size--;
		n = std::min(n, size);
		pieces.emplace_back(reinterpret_cast<const char *>(data), n);
		data += n;
		size -= n;
	}
	return pieces;
}
