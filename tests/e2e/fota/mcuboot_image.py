#!/usr/bin/env python3
"""Builds a signed image in the second-stage bootloader's public format with
the standard library and the openssl command line only, independently of
the project's signing tool.

usage: mcuboot_image.py KEY.pem BODY OUT VERSION LOAD_ADDR

Header (32 bytes, padded to 0x200), the body, then the TLV area
{0x6907, total length} with the SHA-256 of header + body (0x10), the
SHA-256 of the DER public key (0x01), an unknown entry the bootloader
must skip (0x77) and the DER ECDSA P-256 signature from
`openssl dgst -sha256 -sign` (0x22).
"""
import hashlib
import struct
import subprocess
import sys


def main():
    key, body_path, out_path, version, load_addr = sys.argv[1:6]
    body = open(body_path, "rb").read()
    ver, _, build = version.partition("+")
    major, minor, rev = (list(map(int, ver.split("."))) + [0, 0])[:3]
    hdr_size = 0x200
    header = struct.pack("<IIHHIIBBHII", 0x96F3B83D, int(load_addr, 0), hdr_size, 0, len(body), 0,
                         major, minor, rev, int(build or 0), 0)
    signed = header + bytes(hdr_size - len(header)) + body
    pub_der = subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=signed,
                         check=True, capture_output=True).stdout

    def tlv(kind, value):
        return struct.pack("<HH", kind, len(value)) + value

    entries = (tlv(0x10, hashlib.sha256(signed).digest()) + tlv(0x01, hashlib.sha256(pub_der).digest()) +
               tlv(0x77, b"skip me") + tlv(0x22, sig))
    with open(out_path, "wb") as f:
        f.write(signed + struct.pack("<HH", 0x6907, 4 + len(entries)) + entries)


if __name__ == "__main__":
    main()
