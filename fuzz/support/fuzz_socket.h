/*
 * A socket provider for fuzz targets whose unit reads from a socket: every
 * IPv4 or IPv6 socket (stream or datagram, any protocol, TLS included) is
 * a loopback stand-in whose peer plays a script, the pieces the fuzzer's
 * input was cut into. A stream socket hands out the pieces as they come
 * (a read takes at most the rest of the current piece) and reads as closed
 * by the peer after the last; a datagram socket hands out one piece per
 * read and then has nothing more (a read that may wait fails with EAGAIN,
 * as at the end of its receive time-out). Connect, bind and options
 * succeed; sends are taken whole and kept. Name look-up answers 127.0.0.1
 * for every name. Call from firmware context (inside the kernel run).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/* Registers the provider and the resolver (once per process). */
void fuzz_socket_init(void);

/* The script of the next socket created: its pieces in order. */
void fuzz_socket_script(std::vector<std::string> pieces);

/* Called with each datagram (or each send) a socket sends; it may rewrite
 * the pieces still to come (for example to answer with the request's
 * token). */
void fuzz_socket_on_send(std::function<void(const std::string &sent, std::vector<std::string> *rest)> fn);

/* Gives a CoAP answer the token (and token length) of the request just
 * sent, and with id its message id, so that the answer matches it; either
 * message shorter than its header is left as it is. */
void fuzz_coap_answer_match(const std::string &request, std::string *answer, bool token, bool id);

/* A socket of the given type and protocol connected to 127.0.0.1:port,
 * its peer playing the script set last; traps when either step fails. */
int fuzz_socket_connect_loopback(int type, int proto, uint16_t port);

/* Sockets still open. */
int fuzz_socket_open_count(void);

/* Cuts an input into pieces: each piece is a length byte (0 means 256)
 * followed by that many bytes (fewer at the end). */
std::vector<std::string> fuzz_socket_pieces(const uint8_t *data, size_t size);
