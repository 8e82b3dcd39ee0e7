#!/usr/bin/env python3
# Writes the seed corpus of the cbor target: a selector byte (0 ground-fix
# answer, 1 provisioning command list, 2 any items), then the body.
import os
import struct

def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 0x100:
        return bytes([major << 5 | 24, n])
    if n < 0x10000:
        return bytes([major << 5 | 25]) + struct.pack(">H", n)
    return bytes([major << 5 | 26]) + struct.pack(">I", n)

def u(v): return head(0, v)
def t(s): s = s.encode(); return head(3, len(s)) + s
def arr(*items): return head(4, len(items)) + b"".join(items)
def ind_map(*items): return b"\xbf" + b"".join(items) + b"\xff"
def f64(v): return b"\xfb" + struct.pack(">d", v)
def f32(v): return b"\xfa" + struct.pack(">f", v)

def answer(unc, kind, lat=61.5, lon=23.75):
    return ind_map(u(1), f64(lat), u(2), f64(lon), u(3), unc, u(4), t(kind))

seeds = {
    "ground_fix_mcell": b"\x00" + answer(u(30), "MCELL"),
    "ground_fix_scell_f64": b"\x00" + answer(f64(1234.5), "SCELL"),
    "ground_fix_wifi_half": b"\x00" + answer(b"\xf9\x41\x00", "WIFI"),
    "ground_fix_f32": b"\x00" + answer(f32(99.25), "WIFI"),
    "ground_fix_definite": b"\x00" + b"\xa4" + u(1) + f64(61.5) + u(2) + f64(23.75) + u(3) + u(5) + u(4) + t("MCELL"),
    "commands_all_kinds": b"\x01" + arr(
        arr(t("c1"), u(0), t("%CMNG"), t('0,42,0,"x"'), arr(u(513), u(527))),
        arr(t("c2"), u(1), head(5, 2) + t("provisioning/interval-sec") + t("60") + t("a/b") + t("")),
        arr(t("c3"), u(2))),
    "commands_finished": b"\x01" + arr(arr(t("i" * 45), u(2))),
    "commands_indefinite": b"\x01\x9f" + arr(t("c1"), u(0), t("+CFUN"), t("4"), arr()) + b"\xff",
    "items_mixed": b"\x02" + arr(u(1), t("x"), b"\x42\x01\x02", b"\xf5", b"\xf6", b"\x3a\x00\x01\x00\x00")
                   + ind_map(u(1), b"\x9f\xff") + b"\xc1\x1a\x5f\x00\x00\x00",
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
