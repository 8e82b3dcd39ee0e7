#!/usr/bin/env python3
"""Writes the seed corpus of the httpc target: the header (request options,
body or pull length, failure round and events; see httpc_fuzz.cpp) and the
server's answer cut into pieces (a length byte, then the bytes)."""
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

GET, POST, HEAD = 0, 1, 4
MANUAL, HEX, BODY, HEADER = 8, 16, 32, 64
HUP, ERR, NVAL = 1, 2, 4


def pieces(text, size):
    data = text.encode()
    cut = b""
    for i in range(0, len(data), size):
        part = data[i:i + size]
        cut += bytes([len(part) % 256]) + part
    return cut


def seed(opts, answer, size=64, arg=0, fail_round=255, fail=0):
    return bytes([opts, arg, fail_round, fail]) + pieces(answer, size)


LENGTH = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world"
CHUNKED = ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
CLOSE = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"

seeds = {
    "get_length": seed(GET, LENGTH),
    "get_length_split": seed(GET | HEADER, LENGTH, size=7),
    "get_chunked": seed(GET, CHUNKED, size=13),
    "get_close_hup": seed(GET, CLOSE, size=20, fail_round=2, fail=HUP),
    "get_no_content": seed(GET, "HTTP/1.1 204 No Content\r\n\r\n"),
    "head": seed(HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
    "get_hex": seed(GET | HEX, LENGTH, size=30),
    "get_manual": seed(GET | MANUAL, LENGTH, size=50, arg=0),
    "get_manual_chunked_hex": seed(GET | MANUAL | HEX, CHUNKED, size=9, arg=1),
    "post_body": seed(POST | BODY, "HTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok", arg=15),
    "get_error_event": seed(GET, LENGTH, size=40, fail_round=1, fail=ERR),
    "get_nval_first": seed(GET, LENGTH, fail_round=0, fail=NVAL),
    "get_headers_cut": seed(GET, "HTTP/1.1 200 OK\r\nContent-Le", size=10),
    "get_big_headers": seed(GET, "HTTP/1.1 200 OK\r\n" + "X-Pad: " + "a" * 2100 + "\r\n\r\n", size=256),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
