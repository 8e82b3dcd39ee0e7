#!/usr/bin/env python3
"""Builds a full modem image file for the simulated modem core.

The file holds the modem's programming bootloader segment (whose header
carries the firmware's address, size, SHA-256 and version, the root key
digest it is made for, and its own SHA-256) and the firmware bytes:
magic "CVMFW1\\0\\0", then records {u32 kind (0 bootloader, 1 firmware),
u32 address, u32 length, bytes}, little endian.

  mkmodemfw.py --base 0x50000 --version mfw_zt40_2.0.0 firmware.bin out.cvmfw
  mkmodemfw.py --split DIR out.cvmfw      # bootloader.bin, firmware.bin, base.txt
"""
import argparse
import hashlib
import os
import struct
import sys

BL_MAGIC = 0x4C425643  # "CVBL"
BL_HEADER = 144
FILE_MAGIC = b"CVMFW1\0\0"
DEFAULT_KEY = b"corvane-sim-modem-root-key-1"
FW_MAX = 4 << 20


def bootloader_segment(base, firmware, version, key_digest, body_len):
    seg = bytearray(BL_HEADER + body_len)
    struct.pack_into("<II", seg, 0, BL_MAGIC, len(seg))
    seg[8:40] = key_digest
    struct.pack_into("<II", seg, 40, base, len(firmware))
    seg[48:80] = hashlib.sha256(firmware).digest()
    seg[80:112] = version.encode()[:32].ljust(32, b"\0")
    for i in range(body_len):
        seg[BL_HEADER + i] = (i * 7 + 1) & 0xFF
    seg[112:144] = hashlib.sha256(bytes(seg)).digest()
    return bytes(seg)


def record(kind, addr, data):
    return struct.pack("<III", kind, addr, len(data)) + data


def build(args):
    with open(args.firmware, "rb") as f:
        firmware = f.read()
    if not firmware or len(firmware) > FW_MAX:
        sys.exit("firmware must hold 1 to %d bytes" % FW_MAX)
    if args.base == 0 or args.base + len(firmware) > 1 << 32:
        sys.exit("base address out of range")
    key = bytes.fromhex(args.key_digest) if args.key_digest else hashlib.sha256(DEFAULT_KEY).digest()
    if len(key) != 32:
        sys.exit("key digest must be 64 hex digits")
    seg = bootloader_segment(args.base, firmware, args.version, key, args.body)
    if len(seg) > 8192:
        sys.exit("bootloader segment over 8192 bytes")
    with open(args.out, "wb") as f:
        f.write(FILE_MAGIC + record(0, 0, seg) + record(1, args.base, firmware))


def split(args):
    with open(args.image, "rb") as f:
        data = f.read()
    if data[:8] != FILE_MAGIC:
        sys.exit("not a full modem image file")
    at, bl, fw, base = 8, None, b"", None
    while at < len(data):
        if len(data) - at < 12:
            sys.exit("truncated record")
        kind, addr, n = struct.unpack_from("<III", data, at)
        at += 12
        if n > len(data) - at:
            sys.exit("truncated record")
        chunk = data[at:at + n]
        at += n
        if kind == 0 and bl is None:
            bl = chunk
        elif kind == 1 and (base is None or addr == base + len(fw)):
            base = addr if base is None else base
            fw += chunk
        else:
            sys.exit("unexpected record")
    if bl is None or base is None:
        sys.exit("image lacks a bootloader or firmware")
    os.makedirs(args.split, exist_ok=True)
    with open(os.path.join(args.split, "bootloader.bin"), "wb") as f:
        f.write(bl)
    with open(os.path.join(args.split, "firmware.bin"), "wb") as f:
        f.write(fw)
    with open(os.path.join(args.split, "base.txt"), "w") as f:
        f.write("0x%x\n" % base)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--split", metavar="DIR", help="unpack IMAGE into DIR instead of building")
    p.add_argument("--base", type=lambda s: int(s, 0), default=0x50000)
    p.add_argument("--version", default="mfw_zt40_2.0.0")
    p.add_argument("--key-digest", help="root key digest, 64 hex digits (default: the simulator's)")
    p.add_argument("--body", type=int, default=256, help="opaque bootloader body bytes")
    p.add_argument("files", nargs="+", help="FIRMWARE OUT, or IMAGE with --split")
    args = p.parse_args()
    if args.split:
        if len(args.files) != 1:
            p.error("--split takes one IMAGE")
        args.image = args.files[0]
        split(args)
    else:
        if len(args.files) != 2:
            p.error("give FIRMWARE and OUT")
        args.firmware, args.out = args.files
        build(args)


if __name__ == "__main__":
    main()
